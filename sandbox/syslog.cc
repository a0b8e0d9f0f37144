// The system-log catcher: messages the appliance's programs send to /dev/log.
#include "sandbox/sandbox_internal.h"

#include <sys/socket.h>

#include <cerrno>

#include "sandbox/syslog_message.h"

namespace sandbox {

void Appliance::State::DrainLog() const {
    std::vector<char> buf(65536 + 1);
    for (;;) {
        ssize_t n = recv(log_sock.Get(), buf.data(), buf.size() - 1, MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        std::string raw(buf.data(), static_cast<size_t>(n));
        SyslogEntry e;
        // A sender on a stream socket ends the message with a NUL; the text is exactly what the
        // program formatted, a trailing newline included.
        ParseSyslogMessage(!raw.empty() && raw.back() == '\0' ? raw.substr(0, raw.size() - 1) : raw,
                           &e);
        e.raw = raw;
        log.push_back(std::move(e));
    }
}

// ---- System log.

std::vector<SyslogEntry> Appliance::Syslog() const {
    std::lock_guard lock(s_->log_mu);
    s_->DrainLog();
    return s_->log;
}

std::vector<SyslogEntry> Appliance::TakeSyslog() {
    std::lock_guard lock(s_->log_mu);
    s_->DrainLog();
    std::vector<SyslogEntry> taken(s_->log.begin() + static_cast<long>(s_->log_taken),
                                   s_->log.end());
    s_->log_taken = s_->log.size();
    return taken;
}

}  // namespace sandbox
