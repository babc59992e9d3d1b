/*
 * Reads the two FTP credentials from settings, with built-in defaults, and picks the one that was
 * not just tried.
 */
#include "transfer/ftpcredentials.h"

#include "rbframework/settings.h"
#include "rbframework/textcase.h"

#include <algorithm>
#include <cctype>

std::string FTPCredential(int which) {
    if (which == 2) return rb::Setting("ftp_credential_2", "quibex");
    return rb::Setting("ftp_credential_1", "vym");
}

std::string FTPOtherCredential(const std::string& credential) {
    const std::string first = FTPCredential(1);
    // The first, matched without regard to case, yields the second; any other credential yields
    // the first.
    return rb::EqualsIgnoringCase(credential, first) ? FTPCredential(2) : first;
}
