#!/usr/bin/env bash
# Installs what is missing, builds, and then starts the program (run) or runs
# every test (test). Works as root and as a user with sudo.
set -euo pipefail
cd "$(dirname "$0")"

PACKAGES=(cmake ninja-build g++ pkg-config qt6-base-dev libboost-context-dev libsqlite3-dev
          libgtest-dev libgmock-dev iproute2 iputils-ping vsftpd rsync curl ccache
          shared-mime-info python3 fonts-liberation2 fonts-wqy-microhei rclone fuse3
          samba samba-vfs-modules smbclient libsmbclient-dev cifs-utils strace)

install_missing() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  local sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
  # The test FTP server is started by the tests themselves, never as a service.
  if command -v systemctl >/dev/null 2>&1; then
    $sudo systemctl disable --now vsftpd smbd nmbd samba-ad-dc >/dev/null 2>&1 || true
  fi
}

# build [target]: configures and builds the target (default: everything).
build() {
  local jobs
  jobs=$(nproc 2>/dev/null || echo 2)
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j "$jobs" ${1:+--target "$1"}
}

# The application folder: PELLORA_APP_DIR, else pellora in the user's data
# folder. The program runs from there, beside the user's tasks, log and
# settings, so a rebuild or a removed build folder leaves them alone.
app_folder() {
  if [ -n "${PELLORA_APP_DIR:-}" ]; then
    realpath -m -- "$PELLORA_APP_DIR"
  elif [[ "${XDG_DATA_HOME:-}" == /* ]]; then
    echo "$XDG_DATA_HOME/pellora"
  else
    echo "${HOME:?HOME is not set}/.local/share/pellora"
  fi
}

case "${1:-run}" in
  run)
    install_missing
    # The program, its plug-in and its helper only; tests are built by test.
    build pellora_program
    shift || true
    app="$(app_folder)"
    if [ -n "${PELLORA_APP_DIR:-}" ]; then
      export PELLORA_APP_DIR="$app"
    fi
    tools/layout.sh build "$app"
    exec "$app/pellora" "$@"
    ;;
  test)
    install_missing
    build
    cd build
    ctest --output-on-failure -j "$(nproc 2>/dev/null || echo 2)" --timeout 600
    ;;
  *)
    echo "usage: $0 [run|test]" >&2
    exit 2
    ;;
esac
