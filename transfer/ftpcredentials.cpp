#include "transfer/ftpcredentials.h"

#include "rbframework/settings.h"

#include <algorithm>
#include <cctype>

std::string FTPCredential(int which) {
    if (which == 2) return rb::Setting("ftp_credential_2", "quibex");
    return rb::Setting("ftp_credential_1", "vym");
}

std::string FTPOtherCredential(const std::string& credential) {
    const std::string first = FTPCredential(1);
    const bool isFirst = credential.size() == first.size() &&
                         std::equal(credential.begin(), credential.end(), first.begin(), [](unsigned char a, unsigned char b) {
                             return std::tolower(a) == std::tolower(b);
                         });
    return isFirst ? FTPCredential(2) : first;
}
