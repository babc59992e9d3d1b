#pragma once
// The two FTP credentials the setup wizard tries on a device, each used as
// both user name and password. They live in the settings file (never in a
// log or on screen); the devices' factory values are the defaults.
#include <string>

// which: 1 or 2.
std::string FTPCredential(int which);
// The credential to try after `credential` failed: the other of the two.
std::string FTPOtherCredential(const std::string& credential);
