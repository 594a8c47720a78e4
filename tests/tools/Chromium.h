// Headless Chromium for the tests of the page of `korvo serve`: one run that prints the DOM or
// takes a screenshot, and a browser driven through its DevTools protocol over a pipe (no socket,
// no other program), to run script in the page as a user's clicks would.
#pragma once

#include "common/TestSupport.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace korvo::test::serve {

// The chromium program on PATH; empty when there is none.
inline std::string FindChromium() {
    const char* path = std::getenv("PATH");
    const std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
    for (size_t start = 0; start <= dirs.size();) {
        const size_t end = std::min(dirs.find(':', start), dirs.size());
        const std::string candidate = dirs.substr(start, end - start) + "/chromium";
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
        start = end + 1;
    }
    return {};
}

// The options every run takes: no sandbox when run as root (Chromium refuses to start otherwise),
// a profile of its own, and the page's console messages on standard error (lines with
// "CONSOLE"), which is where a script error or a refused load shows.
inline std::vector<std::string> ChromiumOptions(const std::string& profile) {
    std::vector<std::string> options{"--headless=new",
                                     "--disable-gpu",
                                     "--no-first-run",
                                     "--no-default-browser-check",
                                     "--enable-logging=stderr",
                                     "--v=0",
                                     "--user-data-dir=" + profile};
    if (::geteuid() == 0) {
        options.push_back("--no-sandbox");
    }
    return options;
}

// The lines of Chromium's standard error that are the page's console messages.
inline std::string ConsoleLines(const std::string& log) {
    std::string lines;
    for (size_t at = 0, nl; at < log.size(); at = nl + 1) {
        nl = log.find('\n', at);
        if (nl == std::string::npos) {
            nl = log.size();
        }
        const std::string line = log.substr(at, nl - at);
        if (line.find(":CONSOLE") != std::string::npos) {
            lines += line + "\n";
        }
    }
    return lines;
}

// A browser whose DevTools protocol runs over two pipes (its descriptors 3 and 4: messages of JSON,
// each ended by a NUL byte), opened on one address. Evaluate() runs script in that page.
class DrivenChromium {
public:
    DrivenChromium() = default;
    DrivenChromium(const DrivenChromium&) = delete;
    DrivenChromium& operator=(const DrivenChromium&) = delete;
    ~DrivenChromium() { Stop(); }

    bool Start(const std::string& program, const std::string& dir, const std::string& url) {
        int toBrowser[2];
        int fromBrowser[2];
        if (::pipe2(toBrowser, O_CLOEXEC) != 0 || ::pipe2(fromBrowser, O_CLOEXEC) != 0) {
            return false;
        }
        std::vector<std::string> args = ChromiumOptions(dir + "/profile");
        args.insert(args.begin(), program);
        args.push_back("--remote-debugging-pipe");
        args.push_back(url);
        log_ = dir + "/chromium.log";
        // Everything the child needs is made before the fork: this process has threads.
        std::vector<char*> argv;
        for (std::string& a : args) {
            argv.push_back(a.data());
        }
        argv.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            // Descriptors 3 and 4 are the browser's ends; dup2 clears their close-on-exec.
            const int in = ::fcntl(toBrowser[0], F_DUPFD_CLOEXEC, 10);
            const int out = ::fcntl(fromBrowser[1], F_DUPFD_CLOEXEC, 10);
            const int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
            if (in < 0 || out < 0 || err < 0 || null < 0 || ::dup2(null, 0) < 0 ||
                ::dup2(err, 1) < 0 || ::dup2(err, 2) < 0 || ::dup2(in, 3) < 0 ||
                ::dup2(out, 4) < 0) {
                ::_exit(127);
            }
            ::execv(program.c_str(), argv.data());
            ::_exit(127);
        }
        ::close(toBrowser[0]);
        ::close(fromBrowser[1]);
        write_ = toBrowser[1];
        read_ = fromBrowser[0];
        return pid_ > 0;
    }

    // Attaches to the page showing `url` (a prefix of its address). False on time-out.
    bool Attach(const std::string& url, std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            const std::string targets = Call("Target.getTargets", "{}", {}, timeout);
            const size_t page = targets.find("\"url\":\"" + url);
            const size_t id = targets.rfind("\"targetId\":\"", page);
            if (page != std::string::npos && id != std::string::npos) {
                const size_t from = id + 12;
                const std::string target = targets.substr(from, targets.find('"', from) - from);
                const std::string attached =
                    Call("Target.attachToTarget",
                         "{\"targetId\":\"" + target + "\",\"flatten\":true}", {}, timeout);
                session_ = StringField(attached, "sessionId");
                return !session_.empty();
            }
            ::usleep(100 * 1000);
        }
        return false;
    }

    // The value of `expression` in the page (a string, or the promise of one); empty with
    // `error` set when it threw or the page did not answer.
    std::string Evaluate(const std::string& expression, std::string* error = nullptr,
                         std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        std::string quoted = "\"";
        for (char c : expression) {
            if (c == '"' || c == '\\') {
                quoted.push_back('\\');
            }
            if (c == '\n') {
                quoted += "\\n";
                continue;
            }
            quoted.push_back(c);
        }
        quoted.push_back('"');
        const std::string answer =
            Call("Runtime.evaluate",
                 "{\"expression\":" + quoted + ",\"awaitPromise\":true,\"returnByValue\":true}",
                 session_, timeout);
        if (answer.find("\"exceptionDetails\"") != std::string::npos || answer.empty()) {
            if (error != nullptr) {
                *error = answer.empty() ? "no answer" : answer;
            }
            return {};
        }
        return StringField(answer, "value");
    }

    // Evaluates `expression` again and again (the page may still be loading, or replacing
    // what it shows) until its value is `expected`; the last value.
    std::string WaitFor(const std::string& expression, const std::string& expected,
                        std::chrono::milliseconds timeout) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        std::string value;
        while (std::chrono::steady_clock::now() < deadline) {
            value = Evaluate(expression, nullptr, std::chrono::seconds(10));
            if (value == expected) {
                break;
            }
            ::usleep(100 * 1000);
        }
        return value;
    }

    // Chromium's standard error so far.
    std::string Log() const { return ReadFile(log_); }

    void Stop() {
        if (write_ >= 0) {
            ::close(write_);
            write_ = -1;
        }
        if (read_ >= 0) {
            ::close(read_);
            read_ = -1;
        }
        if (pid_ > 0) {
            // Its pipe closed, the browser ends; a kill when it does not in time.
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            int status = 0;
            while (::waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() >= deadline) {
                    ::kill(pid_, SIGKILL);
                    ::waitpid(pid_, &status, 0);
                    break;
                }
                ::usleep(50 * 1000);
            }
            pid_ = -1;
        }
    }

private:
    // The string value of the first `"name":"..."` of `json`, its simple escapes undone.
    static std::string StringField(const std::string& json, const std::string& name) {
        const std::string key = "\"" + name + "\":\"";
        const size_t at = json.find(key);
        if (at == std::string::npos) {
            return {};
        }
        std::string value;
        for (size_t i = at + key.size(); i < json.size() && json[i] != '"'; ++i) {
            if (json[i] == '\\' && i + 1 < json.size()) {
                ++i;
                value.push_back(json[i] == 'n' ? '\n' : json[i]);
            } else {
                value.push_back(json[i]);
            }
        }
        return value;
    }

    // Sends one command and returns its answer (the message with its id); empty on time-out.
    std::string Call(const std::string& method, const std::string& params,
                     const std::string& session, std::chrono::milliseconds timeout) {
        const int id = ++lastId_;
        std::string message =
            "{\"id\":" + std::to_string(id) + ",\"method\":\"" + method + "\",\"params\":" + params;
        if (!session.empty()) {
            message += ",\"sessionId\":\"" + session + "\"";
        }
        message += "}";
        message.push_back('\0');
        for (size_t sent = 0; sent < message.size();) {
            const ssize_t n = ::write(write_, message.data() + sent, message.size() - sent);
            if (n <= 0) {
                return {};
            }
            sent += static_cast<size_t>(n);
        }
        const std::string prefix = "{\"id\":" + std::to_string(id) + ",";
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < deadline) {
            for (size_t end; (end = pending_.find('\0')) != std::string::npos;) {
                std::string one = pending_.substr(0, end);
                pending_.erase(0, end + 1);
                if (one.compare(0, prefix.size(), prefix) == 0) {
                    return one;
                }
            }
            pollfd p{read_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) {
                continue;
            }
            char buffer[65536];
            const ssize_t n = ::read(read_, buffer, sizeof buffer);
            if (n <= 0) {
                return {};
            }
            pending_.append(buffer, static_cast<size_t>(n));
        }
        return {};
    }

    pid_t pid_ = -1;
    int write_ = -1;
    int read_ = -1;
    int lastId_ = 0;
    std::string session_;
    std::string pending_;
    std::string log_;
};

} // namespace korvo::test::serve
