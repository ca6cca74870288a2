/*
 * Plays the server side of an SMTP dialogue for tests. One thread runs Run, which polls the
 * listener, counts each connection it accepts and passes it to Serve; further clients wait in the
 * listen backlog until Serve returns. Serve reads commands through one TLineReader and keeps the
 * login and the open transaction in local variables, so nothing carries over to the next
 * connection. Finished transactions and the counters are shared with the test's thread under
 * FLock, and FChanged wakes a waiting test. Polls last at most 100 ms, which is how soon a stop
 * request is noticed.
 */
#include "ksFakeSmtpServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

#include "ksDcpBase64.h"
#include "ksText.h"

namespace {

// How long one connection may stay quiet before the listener drops it, and the bound on a
// command line: the tests never need more.
constexpr int kIdleMs = 10000;
// Compared only while the buffer holds no complete line, so a line whose CR LF arrives in the very
// chunk that crosses the bound is still returned.
constexpr size_t kMaxLine = 65536;
// Tested before each line of DATA, so a message can pass it by its last line. Reaching it without
// the final "." ends the connection without a reply.
constexpr size_t kMaxMessage = 16 * 1024 * 1024;

// Reads CR LF ended lines with a poll time-out; gives up on a stop request, a quiet peer,
// a closed connection or an over-long line.
class TLineReader {
public:
    // IdleMs < 0: a quiet peer is waited for until it goes or we stop.
    TLineReader(int Socket, const std::atomic<bool>& Stop, int IdleMs = kIdleMs)
        : FSocket(Socket), FStop(Stop), FIdleMs(IdleMs)
    {
    }

    bool ReadLine(std::string& Line)
    {
        // Counts quiet time only: each empty poll adds 100 and arriving bytes reset it, so 10000
        // means 100 empty polls in a row. A stop request ends the loop even when complete lines
        // are still buffered.
        for (int waited = 0; (FIdleMs < 0 || waited < FIdleMs) && !FStop;) {
            // One recv may bring several lines. The rest stays in FBuffer for the next call, so a
            // connection must keep the same reader from its first command to its last.
            const size_t end = FBuffer.find("\r\n");
            if (end != std::string::npos) {
                Line = FBuffer.substr(0, end);
                FBuffer.erase(0, end + 2);
                return true;
            }
            if (FBuffer.size() > kMaxLine) {
                return false;
            }
            pollfd fd{FSocket, POLLIN, 0};
            const int ready = ::poll(&fd, 1, 100);
            if (ready == 0) {
                waited += 100;
                continue;
            }
            char chunk[4096];
            // A failed poll becomes -1 and ends the reading just as an error or a closed
            // connection (0) does; an unfinished line is dropped.
            const ssize_t got = ready > 0 ? ::recv(FSocket, chunk, sizeof chunk, 0) : -1;
            if (got <= 0) {
                return false;
            }
            FBuffer.append(chunk, static_cast<size_t>(got));
            waited = 0;
        }
        return false;
    }

private:
    int FSocket;
    const std::atomic<bool>& FStop;
    int FIdleMs;
    std::string FBuffer;
};

// MSG_NOSIGNAL turns a write to a departed peer into an error return; without it SIGPIPE could end
// the whole test process.
void Reply(int Socket, const std::string& Text)
{
    const std::string line = Text + "\r\n";
    ::send(Socket, line.data(), line.size(), MSG_NOSIGNAL);
}

// The address inside "<...>" after the verb's colon, without parameters.
std::string AddressOf(const std::string& Argument)
{
    // For "<a@b> SIZE=10" open is 0 and close is 4, so substr(1, 3) gives "a@b"; "<>" gives an
    // empty address. Without both brackets the whole trimmed argument is taken.
    const size_t open = Argument.find('<');
    const size_t close = Argument.find('>', open == std::string::npos ? 0 : open);
    if (open == std::string::npos || close == std::string::npos) {
        return Trim(Argument);
    }
    return Argument.substr(open + 1, close - open - 1);
}

} // namespace

// The socket listens before the constructor returns, so a client can connect at once. The thread
// starts last, when the port and all members it uses are set. FSilent can read FOptions because
// FOptions is declared before it.
TKsFakeSmtpServer::TKsFakeSmtpServer(TOptions Options) : FOptions(std::move(Options)), FSilent(FOptions.Silent)
{
    FListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (FListener < 0) {
        throw std::runtime_error("fake SMTP server: cannot create a socket");
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    // Binding port 0 leaves the choice to the system; getsockname then writes the chosen port back
    // into address.
    socklen_t length = sizeof address;
    if (::bind(FListener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(FListener, 8) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        ::close(FListener);
        throw std::runtime_error("fake SMTP server: cannot listen on 127.0.0.1");
    }
    FPort = ntohs(address.sin_port);
    FThread = std::thread([this] { Run(); });
}

TKsFakeSmtpServer::~TKsFakeSmtpServer()
{
    // The thread must be joined before the listener is closed, since it polls and accepts on that
    // descriptor until it sees FStop.
    FStop = true;
    FThread.join();
    ::close(FListener);
}

bool TKsFakeSmtpServer::WaitForTransactions(size_t Count, std::chrono::milliseconds Timeout)
{
    std::unique_lock<std::mutex> lock(FLock);
    // The predicate is tested before the first wait too, so transactions recorded earlier count.
    // On a time-out its last value is the result.
    return FChanged.wait_for(lock, Timeout, [&] { return FTransactions.size() >= Count; });
}

std::vector<TKsSmtpTransaction> TKsFakeSmtpServer::Transactions()
{
    std::lock_guard<std::mutex> lock(FLock);
    return FTransactions;
}

int TKsFakeSmtpServer::FailedLogins()
{
    std::lock_guard<std::mutex> lock(FLock);
    return FFailedLogins;
}

int TKsFakeSmtpServer::Connections()
{
    std::lock_guard<std::mutex> lock(FLock);
    return FConnections;
}

void TKsFakeSmtpServer::Run()
{
    while (!FStop) {
        pollfd fd{FListener, POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0) {
            continue;
        }
        const int client = ::accept4(FListener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            continue;
        }
        {
            std::lock_guard<std::mutex> lock(FLock);
            // Counted before Serve, so a connection that is kept silent is counted as well.
            ++FConnections;
        }
        FChanged.notify_all();
        Serve(client);
        ::close(client);
    }
}

void TKsFakeSmtpServer::Serve(int Socket)
{
    std::string line;
    // Read once per connection: a change through SetSilent does not affect the one being served.
    if (FSilent.load()) {
        // Swallow whatever comes until the peer goes or we stop: a server that never answers
        // holds its client however slowly the test around it moves.
        TLineReader silent(Socket, FStop, -1);
        while (silent.ReadLine(line)) {
        }
        return;
    }
    TLineReader reader(Socket, FStop);
    const bool authRequired = !FOptions.AuthUser.empty();
    std::string authenticatedUser;
    TKsSmtpTransaction current;
    bool inMail = false;

    // Compares exactly, case included. A refused login leaves the connection open and an earlier
    // successful login in force.
    auto checkLogin = [&](const std::string& User, const std::string& Password) {
        if (User == FOptions.AuthUser && Password == FOptions.AuthPassword) {
            authenticatedUser = User;
            Reply(Socket, "235 2.7.0 Authentication successful");
        } else {
            {
                std::lock_guard<std::mutex> lock(FLock);
                ++FFailedLogins;
            }
            Reply(Socket, "535 5.7.8 Authentication credentials invalid");
        }
    };

    Reply(Socket, "220 fake.smtp ESMTP ready");
    while (reader.ReadLine(line)) {
        // The verb ends at the first space, or is the whole line without one; upper-casing makes
        // "mail" and "MAIL" equal.
        const std::string verb = UpperCase(line.substr(0, line.find(' ')));
        const std::string argument = line.find(' ') == std::string::npos ? "" : line.substr(line.find(' ') + 1);
        if (verb == "EHLO") {
            // A dash after the code announces another line and a space marks the last, so the AUTH
            // line has to stay between these two.
            Reply(Socket, "250-fake.smtp");
            if (authRequired) {
                Reply(Socket, "250-AUTH PLAIN LOGIN");
            }
            Reply(Socket, "250 8BITMIME");
        } else if (verb == "HELO") {
            Reply(Socket, "250 fake.smtp");
        } else if (verb == "AUTH") {
            const std::string mechanism = UpperCase(argument.substr(0, argument.find(' ')));
            std::string initial =
                argument.find(' ') == std::string::npos ? "" : argument.substr(argument.find(' ') + 1);
            if (mechanism == "PLAIN") {
                // A client may send the credentials with the command or wait for the empty 334
                // challenge; both ways meet in initial.
                if (initial.empty()) {
                    Reply(Socket, "334 ");
                    if (!reader.ReadLine(initial)) {
                        return;
                    }
                }
                // authzid NUL authcid NUL password
                const std::string decoded = Base64DecodeStr(initial);
                // With NUL written as |, "|bob|pw" gives first 0 and second 4, so the user is
                // substr(1, 3) "bob" and the password is substr(5) "pw". The part before the first
                // NUL is ignored.
                const size_t first = decoded.find('\0');
                const size_t second = first == std::string::npos ? first : decoded.find('\0', first + 1);
                if (second == std::string::npos) {
                    // Without two NULs the attempt has to fail and be counted. If no AuthUser is
                    // configured the empty user would match, so the newline keeps an empty
                    // configured password from matching as well.
                    checkLogin("", "\n");
                } else {
                    checkLogin(decoded.substr(first + 1, second - first - 1), decoded.substr(second + 1));
                }
            } else if (mechanism == "LOGIN") {
                std::string user = initial;
                if (user.empty()) {
                    Reply(Socket, "334 VXNlcm5hbWU6");
                    if (!reader.ReadLine(user)) {
                        return;
                    }
                }
                Reply(Socket, "334 UGFzc3dvcmQ6");
                std::string password;
                // A peer that goes away here ends the connection without counting a failed login.
                if (!reader.ReadLine(password)) {
                    return;
                }
                checkLogin(Base64DecodeStr(user), Base64DecodeStr(password));
            } else {
                Reply(Socket, "504 5.5.4 Unrecognized authentication type");
            }
        } else if (verb == "MAIL") {
            if (authRequired && authenticatedUser.empty()) {
                Reply(Socket, "530 5.7.0 Authentication required");
                continue;
            }
            // Starting afresh keeps recipients of an abandoned transaction out of this one.
            current = TKsSmtpTransaction{};
            // Without a colon find gives npos, and npos + 1 wraps to 0, so the whole argument is
            // searched for the address.
            current.MailFrom = AddressOf(argument.substr(argument.find(':') + 1));
            current.AuthUser = authenticatedUser;
            inMail = true;
            Reply(Socket, "250 2.1.0 Ok");
        } else if (verb == "RCPT") {
            const std::string address = AddressOf(argument.substr(argument.find(':') + 1));
            if (!inMail) {
                Reply(Socket, "503 5.5.1 Need MAIL first");
            } else if (FOptions.RefusedRecipients.count(address) != 0) {
                Reply(Socket, "550 5.1.1 Recipient refused");
            } else {
                current.RcptTo.push_back(address);
                Reply(Socket, "250 2.1.5 Ok");
            }
        } else if (verb == "DATA") {
            // When every recipient was refused, inMail stays true and the client may still add
            // another with RCPT.
            if (!inMail || current.RcptTo.empty()) {
                Reply(Socket, "554 5.5.1 No valid recipients");
                continue;
            }
            Reply(Socket, "354 End data with <CR><LF>.<CR><LF>");
            std::string data;
            bool ended = false;
            while (data.size() < kMaxMessage && reader.ReadLine(line)) {
                if (line == ".") {
                    ended = true;
                    break;
                }
                // Undoes dot-stuffing: "..x" becomes ".x", while a line with a single leading dot
                // is kept as it came. ReadLine removed the CR LF, so it is put back.
                data += (line.rfind("..", 0) == 0 ? line.substr(1) : line) + "\r\n";
            }
            if (!ended) {
                // A message cut off before its "." is neither recorded nor acknowledged.
                return;
            }
            current.Data = data;
            inMail = false;
            {
                std::lock_guard<std::mutex> lock(FLock);
                // Recorded before the 250 goes out, so a test whose client has seen success finds
                // the transaction without waiting.
                FTransactions.push_back(current);
            }
            FChanged.notify_all();
            Reply(Socket, "250 2.0.0 Queued");
        } else if (verb == "RSET") {
            inMail = false;
            Reply(Socket, "250 2.0.0 Ok");
        } else if (verb == "NOOP") {
            Reply(Socket, "250 2.0.0 Ok");
        } else if (verb == "QUIT") {
            Reply(Socket, "221 2.0.0 Bye");
            return;
        } else {
            Reply(Socket, "502 5.5.2 Command not recognized");
        }
    }
}

std::string KsReportMailSections(uint16_t Port)
{
    return "[MailSettings]\nMailSMTP=127.0.0.1\nMailSMTPPort=" + std::to_string(Port) +
           "\nMailNeedAuthentication=0\n[ReportsMailSendingSettings]\nFromAddr=vault@example.org\nSubject=Report\n";
}

// Works in one pass and does not scan decoded text again: "a=3Db" becomes "a=b", and that new "="
// starts no further escape. An "=" that begins neither a soft break nor two hex digits is copied
// as it is.
std::string KsUnquotedMail(const std::string& Data)
{
    std::string text;
    for (size_t i = 0; i < Data.size(); ++i) {
        // For an "=" at the very end compare starts at Data.size(), which is allowed and matches
        // nothing.
        if (Data[i] == '=' && Data.compare(i + 1, 2, "\r\n") == 0) {
            // With the loop's own step this passes all three characters.
            i += 2;
        } else if (Data[i] == '=' && i + 2 < Data.size() && std::isxdigit(static_cast<unsigned char>(Data[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(Data[i + 2]))) {
            text += static_cast<char>(std::stoi(Data.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            text += Data[i];
        }
    }
    return text;
}
