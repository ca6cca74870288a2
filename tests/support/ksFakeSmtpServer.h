#pragma once
// A small SMTP listener for the mail tests: 127.0.0.1, a port chosen by the system, one
// connection at a time on its own thread. It records every transaction it accepts, can
// refuse chosen recipients, can ask for AUTH (PLAIN and LOGIN) with one user name and
// password, and can stay silent after accepting a connection (to test time-outs). It never
// offers STARTTLS.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

struct TKsSmtpTransaction {
    std::string MailFrom;            // the address inside MAIL FROM:<...>
    std::vector<std::string> RcptTo; // accepted recipients, in order
    std::string Data;                // the message as sent, dot-unstuffed, without the final "."
    std::string AuthUser;            // the user that authenticated, "" without AUTH
};

// A message's text as its writer made it: the quoted-printable soft breaks and escapes of Data
// undone (the headers pass through unchanged).
std::string KsUnquotedMail(const std::string& Data);

// The server configuration's sections that mail every run's report, without authentication,
// through a listener on the loopback's Port (for TKsVaultrunConfig::ExtraSections).
std::string KsReportMailSections(uint16_t Port);

class TKsFakeSmtpServer {
public:
    struct TOptions {
        std::string AuthUser; // non-empty: AUTH offered and required before MAIL
        std::string AuthPassword;
        std::set<std::string> RefusedRecipients; // answered 550
        bool Silent = false;                     // accept connections but never answer
    };

    TKsFakeSmtpServer() : TKsFakeSmtpServer(TOptions{}) {}
    explicit TKsFakeSmtpServer(TOptions Options);
    ~TKsFakeSmtpServer();
    TKsFakeSmtpServer(const TKsFakeSmtpServer&) = delete;
    TKsFakeSmtpServer& operator=(const TKsFakeSmtpServer&) = delete;

    uint16_t Port() const { return FPort; }
    // From the next connection on: accept and never answer (true), or answer (false).
    void SetSilent(bool Value) { FSilent.store(Value); }

    // Waits until at least Count transactions were recorded, at most Timeout; true when so.
    bool WaitForTransactions(size_t Count, std::chrono::milliseconds Timeout);
    std::vector<TKsSmtpTransaction> Transactions();
    // AUTH attempts that were refused.
    int FailedLogins();
    // Connections accepted so far.
    int Connections();

private:
    void Run();
    void Serve(int Socket);

    TOptions FOptions;
    int FListener = -1;
    uint16_t FPort = 0;
    std::atomic<bool> FStop{false};
    std::atomic<bool> FSilent{false};
    std::thread FThread;

    std::mutex FLock; // guards the three members below
    std::condition_variable FChanged;
    std::vector<TKsSmtpTransaction> FTransactions;
    int FFailedLogins = 0;
    int FConnections = 0;
};
