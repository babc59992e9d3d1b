// The setup tests use the transfer tests' vsftpd runner as the device's FTP
// server; it is built into this test program from its own source.
#include "tests/transfer/vsftpd_server.cpp"  // NOLINT(bugprone-suspicious-include)
