// Sends one message through the C library's syslog(): syslog_helper IDENT PRIORITY TEXT.
// The sandbox tests use it to check what the log catcher on /dev/log records.
#include <syslog.h>

#include <cstdlib>

int main(int argc, char **argv) {
    if (argc != 4) return 2;
    openlog(argv[1], LOG_PID, LOG_USER);
    syslog(std::atoi(argv[2]), "%s", argv[3]);
    closelog();
    return 0;
}
