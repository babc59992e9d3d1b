#pragma once
// What a Samba share under test does with names, for the tests that write
// into one (tests/net/*.sh start the server).
#include <string>

namespace rbtest {

// How the script configured the test's share (PELLORA_NET_SMB_NAMES):
// Samba's default 8.3 names ("mangling", also when unset), `case sensitive
// = yes` ("case-sensitive"), or `mangled names = no` ("no-mangling").
enum class ShareNames { Mangling, CaseSensitive, NoMangling };
ShareNames TestShareNames();
const char* ShareNamesLabel(ShareNames names);

// The 8.3 name the server gives `path` of the share (smbclient's allinfo
// "altname"), asked as guest; empty when smbclient cannot ask.
std::string ShareAltName(const std::string& server, const std::string& share, const std::string& path);

}  // namespace rbtest
