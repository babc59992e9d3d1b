#include "engine/share_guard.h"

#include "rbframework/mounttable.h"

#include <filesystem>

namespace backup {

std::string VolumeNameOf(const std::string& path) {
    namespace fs = std::filesystem;
    const fs::path volumes = fs::path(rb::VolumesFolder()).lexically_normal();
    // A path written through a link to the volumes folder lies under it too.
    const fs::path p = fs::path(rb::RealVolumesPath(fs::path(path).lexically_normal().string())).lexically_normal();
    auto v = volumes.begin(), q = p.begin();
    for (; v != volumes.end() && !v->empty(); ++v, ++q)
        if (q == p.end() || *v != *q) return {};  // not under the volumes folder
    if (q == p.end() || q->empty()) return {};     // the volumes folder itself
    return q->string();
}

bool DestinationOnMountedVolume(const std::string& path) {
    const std::string volume = VolumeNameOf(path);
    if (volume.empty()) return true;
    const std::filesystem::path volumes = std::filesystem::path(rb::VolumesFolder()).lexically_normal();
    return rb::FindMount(rb::ReadMountTable(), (volumes / volume).string()).has_value();
}

}  // namespace backup
