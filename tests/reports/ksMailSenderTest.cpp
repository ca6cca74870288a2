/*
 * Runs the mail sender against scripted SMTP servers on the loopback address and checks what
 * arrives, what is logged and what stays queued. The first tests cover the text helpers that
 * split, check and encode addresses, subjects and bodies; the others send mails and read the
 * transactions that the fake server recorded. A sender built without its thread sends only on
 * SendMail or FlushQueue in the caller's thread, which keeps those tests deterministic. With its
 * thread it works through the queue by itself, so tests poll or wait for the server before they
 * compare. The stop tests add a spool folder, which carries unsent mails from one sender to the
 * next.
 */
#include "ksMailSender.h"

#include <filesystem>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "ksFakeSmtpServer.h"
#include "ksLoopbackPort.h"
#include "ksPolling.h"
#include "ksReportTestText.h"
#include "ksTempFolder.h"
#include "ksText.h"

using namespace std::chrono_literals;

namespace {

TKsMailConfigSettings SettingsFor(uint16_t Port, const std::string& User = "", const std::string& Password = "")
{
    TKsMailConfigSettings settings;
    settings.MailSMTP = "127.0.0.1";
    settings.MailSMTPPort = Port;
    settings.MailSMTPUser = User;
    settings.MailSMTPPasswd = Password;
    // Giving a user is what turns authentication on; without one the sender is set to go without
    // logging in.
    settings.MailNeedAuthentication = !User.empty();
    return settings;
}

// Copy and blind copy stay empty, so the envelope holds just the addresses of To.
std::unique_ptr<TKsBaseMail> Mail(const std::string& Subject, const std::string& To = "to@example.com")
{
    return std::make_unique<TKsBaseMail>("from@example.com", To, "", "", Subject, "body");
}

// The value of a header of a received message ("" when absent), unfolded.
std::string Header(const std::string& Data, const std::string& Name)
{
    // The + 2 keeps the line end of the last header, so the searches below find an end for each
    // line. The text must contain the blank line that separates headers from body.
    const std::string head = Data.substr(0, Data.find("\r\n\r\n") + 2);
    size_t at = 0;
    while (at < head.size()) {
        const size_t end = head.find("\r\n", at);
        const std::string line = head.substr(at, end - at);
        // The length is tested first so that the colon is part of the comparison. The case of the
        // name counts, and a longer name with the same beginning does not match.
        if (line.size() > Name.size() && line.compare(0, Name.size() + 1, Name + ":") == 0) {
            // Skips the name, the colon and one space: for "To: a" the value starts at index 4.
            std::string value = line.substr(Name.size() + 2);
            size_t next = end + 2;
            // A line that starts with a space or a tab continues the value. Only the line break is
            // dropped, so "a", line end, " b" gives "a b".
            while (next < head.size() && (head[next] == ' ' || head[next] == '\t')) {
                const size_t nextEnd = head.find("\r\n", next);
                value += head.substr(next, nextEnd - next);
                next = nextEnd + 2;
            }
            return value;
        }
        at = end + 2;
    }
    return "";
}

std::string Body(const std::string& Data)
{
    // Everything after the first blank line, still in its transfer encoding. For a multipart mail
    // that includes the part headers.
    return Data.substr(Data.find("\r\n\r\n") + 4);
}

} // namespace

TEST(MailForm, AddressesAndHeaders)
{
    // Commas and semicolons both separate, except inside quotes, so "Doe, J" stays one entry. Of a
    // named entry only the address between the angle brackets remains, and the empty entries at
    // the end vanish.
    EXPECT_EQ(KsMail::SplitAddressList("a@x.org, Jean <b@y.fr>; \"Doe, J\" <c@z.com>,,"),
              (std::vector<std::string>{"a@x.org", "b@y.fr", "c@z.com"}));
    // Tags, hyphens and a bracketed IP address are accepted. Refused are a missing side of the @,
    // blanks, doubled or leading dots, a stray bracket, and a line break that would begin a new
    // SMTP command.
    const struct {
        const char* Address;
        bool Plain;
    } cases[] = {{"a@b.c", true},         {"first.last+tag@sub-d.example.org", true},
                 {"a@[127.0.0.1]", true}, {"a", false},
                 {"@b.c", false},         {"a@", false},
                 {"a b@c.d", false},      {"a@c d", false},
                 {"a..b@c.d", false},     {"a@c..d", false},
                 {".a@c.d", false},       {"a@b.c>", false},
                 {"a@b.c\r\nRCPT", false}};
    for (const auto& c : cases) {
        EXPECT_EQ(KsMail::IsPlainAddress(c.Address), c.Plain) << c.Address;
    }
    // The length is given because a string built from the bare literal would end at the NUL and
    // hold only "a".
    EXPECT_TRUE(KsMail::HasLineBreakOrNul(std::string("a\0b", 3)));
    EXPECT_TRUE(KsMail::HasLineBreakOrNul("a\rb"));
    EXPECT_FALSE(KsMail::HasLineBreakOrNul("a\tb"));
}

TEST(MailForm, SubjectAndBodyEncodings)
{
    // A pure ASCII subject goes out as written, without an encoded word.
    EXPECT_EQ(KsMail::EncodeSubject("Plain subject"), "Plain subject");
    // Latin-1 and UTF-8 texts give the same UTF-8 words.
    EXPECT_EQ(KsMail::EncodeSubject(L1("Rapport d'opération")), "=?utf-8?Q?Rapport_d=27op=C3=A9ration?=");
    EXPECT_EQ(KsMail::EncodeSubject("Rapport d'op\xC3\xA9ration"), "=?utf-8?Q?Rapport_d=27op=C3=A9ration?=");
    // 100 accented letters become 200 UTF-8 bytes, and each byte takes three characters such as
    // =C3: 600 characters, so the subject has to be folded over several lines.
    const std::string longSubject = KsMail::EncodeSubject(std::string(100, '\xe9'));
    size_t lineStart = 0;
    // Steps from one folded line to the next. When no further line end is found, the last piece is
    // still examined, and only then does lineStart become npos and end the loop.
    for (size_t end = longSubject.find("\r\n"); lineStart != std::string::npos;
         lineStart = end == std::string::npos ? end : end + 2, end = longSubject.find("\r\n", lineStart)) {
        const std::string word = longSubject.substr(lineStart, end == std::string::npos ? end : end - lineStart);
        // RFC 2047 allows 75 characters for an encoded word; the 76 leave room for the blank that
        // starts a continuation line.
        EXPECT_LE(word.size(), 76u) << word;
        // No character is split between two words.
        EXPECT_EQ(word.find("=C3?="), std::string::npos) << word;
    }
    // Only the display name is encoded; the address stays readable ASCII. In the last list the
    // semicolon becomes a comma, while the comma inside the quoted name turns into =2C and so
    // cannot be taken for a separator.
    const struct {
        const char* Name;
        std::string Text;
        std::string Header;
    } lists[] = {
        {"ASCII kept as written", "one@example.com, Two <two@example.com>", "one@example.com, Two <two@example.com>"},
        {"accented name", L1("Élise Dupré <elise@example.com>"), "=?utf-8?Q?=C3=89lise_Dupr=C3=A9?= <elise@example.com>"},
        {"quoted accented name among others", L1("a@x.org; \"Rémi, Chef\" <r@y.fr>"),
         "a@x.org, =?utf-8?Q?R=C3=A9mi=2C_Chef?= <r@y.fr>"},
    };
    for (const auto& c : lists) {
        EXPECT_EQ(KsMail::EncodeAddressList(c.Text), c.Header) << c.Name;
    }
    // Works on bytes without converting them, so the Latin-1 letter is =E9. Blanks at a line's end
    // are encoded because transport may strip them, a lone LF becomes CR LF, and a line starting
    // with "From " has its F encoded, as some mail stores read it as the start of a message. The
    // leading dot is left to the SMTP transfer.
    EXPECT_EQ(KsMail::QuotedPrintable(L1("é = 1 \nFrom here\r\n.end\t")), "=E9 =3D 1=20\r\n=46rom here\r\n.end=09");
    const std::string wrapped = KsMail::QuotedPrintable(std::string(200, 'a'));
    // 75 characters and the "=" of the soft break make 76, the longest line that quoted-printable
    // permits.
    EXPECT_EQ(wrapped.find("=\r\n"), 75u);
    // A full mail date with its zone takes 31 characters, or 30 when the day has one digit.
    EXPECT_EQ(KsMail::DateHeader().size() >= 30, true) << KsMail::DateHeader();
}

TEST(MailSender, RecipientsHeadersAndUtf8Body)
{
    TKsFakeSmtpServer server;
    // The false builds the sender without its own thread: a mail goes out only when the test calls
    // SendMail or FlushQueue.
    TKsMailSender sender(SettingsFor(server.Port()), false);
    TKsBaseMail mail("from@example.com", "one@example.com, Two <two@example.com>", "cc@example.com", "bcc@example.com",
                     L1("Rapport réussi"), L1("Ligne é\r\n.point\r\nfin"));
    ASSERT_TRUE(sender.SendMail(mail));
    // The server records on its side of the connection, so the test waits before it reads the
    // first transaction.
    ASSERT_TRUE(server.WaitForTransactions(1, 10s));
    const TKsSmtpTransaction t = server.Transactions().at(0);
    EXPECT_EQ(t.MailFrom, "from@example.com");
    // The envelope lists To, Cc and Bcc in that order, each as a bare address without its display
    // name.
    EXPECT_EQ(t.RcptTo,
              (std::vector<std::string>{"one@example.com", "two@example.com", "cc@example.com", "bcc@example.com"}));
    EXPECT_EQ(Header(t.Data, "From"), "from@example.com");
    EXPECT_EQ(Header(t.Data, "To"), "one@example.com, Two <two@example.com>");
    EXPECT_EQ(Header(t.Data, "Cc"), "cc@example.com");
    EXPECT_EQ(Header(t.Data, "Bcc"), "");
    // The blind copy is known to the envelope alone. A trace of it anywhere in the data would show
    // it to the other recipients.
    EXPECT_EQ(t.Data.find("bcc@"), std::string::npos);
    EXPECT_EQ(Header(t.Data, "Subject"), "=?utf-8?Q?Rapport_r=C3=A9ussi?=");
    EXPECT_EQ(Header(t.Data, "Content-Type"), "text/plain; charset=\"utf-8\"");
    EXPECT_EQ(Header(t.Data, "Content-Transfer-Encoding"), "quoted-printable");
    EXPECT_EQ(Header(t.Data, "X-Mailer"), "Halvern KestrumBackup SMTP client");
    EXPECT_FALSE(Header(t.Data, "Date").empty());
    // The Latin-1 letter arrives as the two bytes of its UTF-8 form. The leading dot is single
    // again after the transfer, and the last line has gained the line end that the body lacked.
    EXPECT_EQ(Body(t.Data), "Ligne =C3=A9\r\n.point\r\nfin\r\n");
    EXPECT_EQ(t.AuthUser, "");
}

TEST(MailSender, AccentedNamesAndUtf8TextsAreDeclaredAsTheyAre)
{
    TKsFakeSmtpServer server;
    TKsMailSender sender(SettingsFor(server.Port()), false);
    // A body already in UTF-8 stays as it is; names in From and To go as encoded words.
    TKsBaseMail mail(L1("Sauvegarde Société <from@example.com>"), L1("Élise <elise@example.com>"), "", "",
                     "Rapport", "D\xC3\xA9j\xC3\xA0 fait");
    ASSERT_TRUE(sender.SendMail(mail));
    ASSERT_TRUE(server.WaitForTransactions(1, 10s));
    const TKsSmtpTransaction t = server.Transactions().at(0);
    EXPECT_EQ(t.MailFrom, "from@example.com");
    EXPECT_EQ(t.RcptTo, std::vector<std::string>{"elise@example.com"});
    EXPECT_EQ(Header(t.Data, "From"), "=?utf-8?Q?Sauvegarde_Soci=C3=A9t=C3=A9?= <from@example.com>");
    EXPECT_EQ(Header(t.Data, "To"), "=?utf-8?Q?=C3=89lise?= <elise@example.com>");
    EXPECT_EQ(Header(t.Data, "Content-Type"), "text/plain; charset=\"utf-8\"");
    EXPECT_EQ(Body(t.Data), "D=C3=A9j=C3=A0 fait\r\n");
    // No byte outside ASCII in the whole message.
    for (const char c : t.Data) {
        // Through unsigned char, because where char is signed a byte such as 0xC3 would be
        // negative and pass the comparison.
        EXPECT_LT(static_cast<unsigned char>(c), 0x80u);
    }
}

TEST(MailSender, NoCopyHeadersWhenEmpty)
{
    TKsFakeSmtpServer server;
    TKsMailSender sender(SettingsFor(server.Port()), false);
    ASSERT_TRUE(sender.SendMail(*Mail("s")));
    ASSERT_TRUE(server.WaitForTransactions(1, 10s));
    const TKsSmtpTransaction t = server.Transactions().at(0);
    EXPECT_EQ(t.RcptTo, std::vector<std::string>{"to@example.com"});
    // The leading line end restricts the search to the start of a header line.
    EXPECT_EQ(t.Data.find("\r\nCc:"), std::string::npos);
    EXPECT_EQ(t.Data.find("\r\nBcc:"), std::string::npos);
}

TEST(MailSender, AttachmentWithItsFileName)
{
    TKsFakeSmtpServer server;
    TKsMailSender sender(SettingsFor(server.Port()), false);
    TKsMailAsciiAttachment mail("from@example.com", "to@example.com", "", "", "Daily log", "See the log.",
                                {"[01/02/2025 10:00:00] line one", L1("ligne é")}, "/var/lib/vault/log/daylog.log");
    EXPECT_EQ(mail.AttachmentName, "daylog.log");
    // The name is what follows the last separator, and a backslash counts as one too, even on a
    // system whose own paths use the slash.
    EXPECT_EQ(TKsMailAsciiAttachment("", "", "", "", "", "", {}, "C:\\logs\\x.log").AttachmentName, "x.log");
    ASSERT_TRUE(sender.SendMail(mail));
    ASSERT_TRUE(server.WaitForTransactions(1, 10s));
    const std::string data = server.Transactions().at(0).Data;
    // rfind from position 0 can only match at the start, which makes this a prefix test: the
    // boundary that follows is not fixed.
    EXPECT_EQ(Header(data, "Content-Type").rfind("multipart/mixed", 0), 0u) << data;
    EXPECT_EQ(Header(data, "Subject"), "Daily log");
    const size_t bodyPart = data.find("See the log.");
    const size_t attachmentPart = data.find("filename=\"daylog.log\"");
    ASSERT_NE(bodyPart, std::string::npos) << data;
    ASSERT_NE(attachmentPart, std::string::npos) << data;
    EXPECT_LT(bodyPart, attachmentPart);
    EXPECT_NE(data.find("Content-Disposition: attachment; filename=\"daylog.log\""), std::string::npos);
    // Searched from the attachment on, so the body cannot satisfy it. The lines given as a list
    // are joined with CR LF and converted to UTF-8 like the body.
    EXPECT_NE(data.find("[01/02/2025 10:00:00] line one\r\nligne =C3=A9\r\n", attachmentPart), std::string::npos)
        << data;
    // The type of the part stands before its file name, hence the start 200 characters earlier.
    EXPECT_NE(data.find("Content-Type: text/plain; charset=\"utf-8\"", attachmentPart - 200), std::string::npos);
}

TEST(MailSender, RefusedRecipientLeavesTheOthers)
{
    TKsFakeSmtpServer::TOptions options;
    options.RefusedRecipients = {"gone@example.com"};
    TKsFakeSmtpServer server(options);
    TKsMailSender sender(SettingsFor(server.Port()), false);
    // One accepted recipient is enough for a true result; the refused one does not stop the
    // transaction.
    EXPECT_TRUE(sender.SendMail(*Mail("s", "gone@example.com, here@example.com")));
    ASSERT_TRUE(server.WaitForTransactions(1, 10s));
    EXPECT_EQ(server.Transactions().at(0).RcptTo, std::vector<std::string>{"here@example.com"});
    // Every recipient refused: no mail, a false result.
    EXPECT_FALSE(sender.SendMail(*Mail("s", "gone@example.com")));
    EXPECT_EQ(server.Transactions().size(), 1u);
}

// What each failed mail leaves: its log lines (level 3) and its alerts.
struct TFailures {
    // Guards both lists, as the callbacks run on whichever thread does the sending.
    std::mutex Lock;
    std::vector<std::string> Lines;
    std::vector<std::string> Alerts;

    // The callbacks keep a pointer to this object, so it has to exist as long as the sender may
    // still log. Attaching one object to two senders collects the failures of both.
    void Attach(TKsMailSender& Sender)
    {
        Sender.SetLogProc([this](const std::string& Text, int Level) {
            if (Level == 3) {
                std::lock_guard<std::mutex> guard(Lock);
                Lines.push_back(Text);
            }
        });
        Sender.SetAlertProc([this](const std::string& Text) {
            std::lock_guard<std::mutex> guard(Lock);
            Alerts.push_back(Text);
        });
    }
    // For polling while a sender's thread may still be adding lines; Lines itself is read directly
    // only once no send is running.
    size_t Count()
    {
        std::lock_guard<std::mutex> guard(Lock);
        return Lines.size();
    }
};

TEST(MailSender, AuthenticationNeverSendsThePasswordWithoutTls)
{
    TKsFakeSmtpServer::TOptions options;
    options.AuthUser = "mailer";
    options.AuthPassword = "s3cret";
    TKsFakeSmtpServer server(options);
    // The listener offers no STARTTLS: the configured password stays home, and says why.
    {
        TKsMailSender sender(SettingsFor(server.Port(), "mailer", "s3cret"), false);
        TFailures failures;
        failures.Attach(sender);
        EXPECT_FALSE(sender.SendMail(*Mail("with a password")));
        ASSERT_EQ(failures.Lines.size(), 1u);
        EXPECT_EQ(failures.Lines[0],
                  Format("Mail \"with a password\" to to@example.com not sent: the SMTP server 127.0.0.1 port %d "
                         "offers no STARTTLS, and the password is never sent without TLS.",
                         server.Port()));
        // The alert carries the same text as the log line, one for one.
        EXPECT_EQ(failures.Alerts, failures.Lines);
    }
    // Without credentials the server's refusal is logged with its answer.
    {
        TKsMailSender sender(SettingsFor(server.Port()), false);
        TFailures failures;
        failures.Attach(sender);
        EXPECT_FALSE(sender.SendMail(*Mail("none")));
        ASSERT_EQ(failures.Lines.size(), 1u);
        EXPECT_NE(failures.Lines[0].find("530 5.7.0 Authentication required"), std::string::npos)
            << failures.Lines[0];
    }
    // Credentials that the settings do not ask to use are not sent either.
    {
        // The credentials are filled in but the flag is off, so the mail is tried without a login
        // and the server refuses it.
        TKsMailConfigSettings settings = SettingsFor(server.Port(), "mailer", "s3cret");
        settings.MailNeedAuthentication = false;
        TKsMailSender sender(settings, false);
        EXPECT_FALSE(sender.SendMail(*Mail("flag off")));
    }
    // Counts login attempts that failed. Zero after all three senders shows that no wrong or
    // half-finished login reached the server either.
    EXPECT_EQ(server.FailedLogins(), 0);
    EXPECT_TRUE(server.Transactions().empty());
}

TEST(MailSender, EveryFailureIsLoggedWithTheServersAnswerAndRaised)
{
    TKsFakeSmtpServer::TOptions options;
    options.RefusedRecipients = {"gone@example.com"};
    TKsFakeSmtpServer refusing(options);
    TKsMailSender sender(SettingsFor(refusing.Port()), false);
    TFailures failures;
    failures.Attach(sender);
    EXPECT_FALSE(sender.SendMail(*Mail("refused", "gone@example.com")));
    // Nothing listens on this port, so the connection itself fails and there is no server answer
    // to quote.
    TKsMailSender closed(SettingsFor(FreeLoopbackPort()), false);
    failures.Attach(closed);
    EXPECT_FALSE(closed.SendMail(*Mail("unreachable")));
    ASSERT_EQ(failures.Lines.size(), 2u);
    EXPECT_EQ(failures.Lines[0].rfind("Mail \"refused\" to gone@example.com not sent: ", 0), 0u) << failures.Lines[0];
    // Either answer is accepted: the refusal of the recipient itself, or the later one saying that
    // no valid recipient is left.
    EXPECT_TRUE(failures.Lines[0].find("550 5.1.1 Recipient refused") != std::string::npos ||
                failures.Lines[0].find("554 5.5.1 No valid recipients") != std::string::npos)
        << failures.Lines[0];
    EXPECT_EQ(failures.Lines[1].rfind("Mail \"unreachable\" to to@example.com not sent: ", 0), 0u)
        << failures.Lines[1];
    EXPECT_EQ(failures.Alerts, failures.Lines);
}

TEST(MailSender, AQueuedMailGoesAtOnceAndAStalledServerHoldsOnlyTheSendersThread)
{
    TKsFakeSmtpServer::TOptions options;
    // A silent server takes the connection and then does not answer, so an exchange with it ends
    // only by a time limit or a stop.
    options.Silent = true;
    TKsFakeSmtpServer stalled(options);
    TKsFakeSmtpServer answering;
    TFailures failures;
    {
        // Built with the defaults, the sender has its own thread, so no flush is called in this
        // test.
        TKsMailSender sender(SettingsFor(stalled.Port()));
        // Short limits, so that the stuck exchange fails while the test is still waiting.
        sender.SetTimeouts({5000, 5000});
        failures.Attach(sender);
        sender.QueueMail(Mail("stuck"));
        // The settings may change only after "stuck" has its connection. Changed earlier, they
        // would send it to the answering server, and no failure would be logged.
        ASSERT_TRUE(WaitUntil([&] { return stalled.Connections() == 1; }, 60s));
        // The send in progress keeps the settings it started with; the queue takes the next
        // mail while the thread waits on the stalled server, and sends it once that one
        // failed.
        sender.ApplySettings(SettingsFor(answering.Port()));
        sender.QueueMail(Mail("next"));
        EXPECT_TRUE(answering.WaitForTransactions(1, 60s));
        EXPECT_TRUE(WaitUntil([&] { return failures.Count() >= 1; }, 60s));
    }
    // The sender is gone by now, so its lines can be read without the lock.
    ASSERT_GE(failures.Lines.size(), 1u);
    EXPECT_EQ(failures.Lines[0].rfind("Mail \"stuck\" to to@example.com not sent: ", 0), 0u) << failures.Lines[0];
    EXPECT_EQ(Header(answering.Transactions().at(0).Data, "Subject"), "next");
}

TEST(MailSender, UnsafeValuesAreRefusedAndLogged)
{
    TKsFakeSmtpServer server;
    TKsMailSender sender(SettingsFor(server.Port()), false);
    std::vector<std::string> logged;
    sender.SetLogProc([&](const std::string& Msg, int) { logged.push_back(Msg); });
    // The first five mails carry a line break or a NUL in From, To, Cc, Bcc and Subject in turn;
    // the last two have a sender or a sole recipient that is no address. The Cc text is built with
    // length 8, the 7 characters of the address and the NUL.
    const struct {
        TKsBaseMail Mail;
    } cases[] = {
        {{"from@example.com\r\nRCPT TO:<x@evil.com>", "to@example.com", "", "", "s", "b"}},
        {{"from@example.com", "to@example.com\nBcc: x@evil.com", "", "", "s", "b"}},
        {{"from@example.com", "to@example.com", std::string("c@x.com\0", 8), "", "s", "b"}},
        {{"from@example.com", "to@example.com", "", "b@x.com\r", "s", "b"}},
        {{"from@example.com", "to@example.com", "", "", "s\r\nBcc: x@evil.com", "b"}},
        {{"not an address", "to@example.com", "", "", "s", "b"}},
        {{"from@example.com", "nobody", "", "", "s", "b"}},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(sender.SendMail(c.Mail)) << c.Mail.From << c.Mail.To;
    }
    // A refused mail may log more than one line, but none may go without.
    EXPECT_GE(logged.size(), std::size(cases));
    for (const std::string& line : logged) {
        // A value with a line break must not split its log entry in two, so the text is made a
        // single line before it is logged.
        EXPECT_EQ(line.find_first_of("\r\n"), std::string::npos) << line;
    }
    // The refusal comes before any connection, so no part of these mails reached the server.
    EXPECT_EQ(server.Connections(), 0);
    // Addresses not of the form local@domain are left out of RCPT; the others still get it.
    EXPECT_TRUE(sender.SendMail(TKsBaseMail("from@example.com", "bogus, ok@example.com", "", "", "s", "b")));
    ASSERT_TRUE(server.WaitForTransactions(1, 10s));
    EXPECT_EQ(server.Transactions().at(0).RcptTo, std::vector<std::string>{"ok@example.com"});
}

TEST(MailSender, MissingHostOrUnreachablePort)
{
    TKsMailConfigSettings settings;
    TKsMailSender noHost(settings, false);
    EXPECT_FALSE(noHost.SendMail(*Mail("s")));
    TKsMailSender closed(SettingsFor(FreeLoopbackPort()), false);
    EXPECT_FALSE(closed.SendMail(*Mail("s")));
    // The slash, question mark and at sign have meanings of their own in a URL, so this text
    // cannot serve as a host name.
    settings.MailSMTP = "host/with?url@chars";
    TKsMailSender badHost(settings, false);
    EXPECT_FALSE(badHost.SendMail(*Mail("s")));
}

TEST(MailSender, QueuedMailsGoOutInTheOrderTheyWereQueued)
{
    TKsFakeSmtpServer server;
    TKsMailSender sender(SettingsFor(server.Port()), false);
    sender.QueueMail(Mail("first"));
    sender.QueueMail(Mail("second"));
    sender.QueueMail(Mail("third"));
    // Without a thread nothing leaves the queue until the flush, which makes this count exact.
    EXPECT_EQ(sender.QueuedCount(), 3u);
    // The result is the number of mails sent, not of mails tried.
    EXPECT_EQ(sender.FlushQueue(), 3);
    EXPECT_EQ(sender.QueuedCount(), 0u);
    ASSERT_TRUE(server.WaitForTransactions(3, 10s));
    const std::vector<TKsSmtpTransaction> all = server.Transactions();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(Header(all[0].Data, "Subject"), "first");
    EXPECT_EQ(Header(all[1].Data, "Subject"), "second");
    EXPECT_EQ(Header(all[2].Data, "Subject"), "third");
}

TEST(MailSender, FailedMailIsDroppedAndTheFlushGoesOn)
{
    TKsFakeSmtpServer::TOptions options;
    options.RefusedRecipients = {"gone@example.com"};
    TKsFakeSmtpServer server(options);
    TKsMailSender sender(SettingsFor(server.Port()), false);
    sender.QueueMail(Mail("ok1"));
    sender.QueueMail(Mail("refused", "gone@example.com"));
    sender.QueueMail(Mail("ok2"));
    EXPECT_EQ(sender.FlushQueue(), 2);
    // Nothing is left to send: the refused mail was dropped by the first flush and not put back
    // for another try.
    EXPECT_EQ(sender.FlushQueue(), 0);
    ASSERT_TRUE(server.WaitForTransactions(2, 10s));
    EXPECT_EQ(server.Transactions().size(), 2u);
}

TEST(MailSender, DestructionSendsWhatIsQueued)
{
    TKsFakeSmtpServer server;
    {
        // A long period: only the destruction can send these.
        TKsMailSender sender(SettingsFor(server.Port()), true, 3600000);
        sender.QueueMail(Mail("a"));
        sender.QueueMail(Mail("b"));
    }
    // Read without waiting, because the destructor returns only after the queued mails have gone
    // through.
    EXPECT_EQ(server.Transactions().size(), 2u);
}

// The mails a stop left, as its log lines name them.
struct TStopLines {
    // Guards both lists against the sender's thread, which logs while the test runs.
    std::mutex Lock;
    std::vector<std::string> Kept;
    std::vector<std::string> NotSent;

    void Attach(TKsMailSender& Sender)
    {
        Sender.SetLogProc([this](const std::string& Text, int) {
            std::lock_guard<std::mutex> guard(Lock);
            // Sorted by wording and not by level; lines about anything else are ignored.
            if (Text.find("kept for the next start") != std::string::npos) {
                Kept.push_back(Text);
            } else if (Text.find("not sent: the server stopped") != std::string::npos) {
                NotSent.push_back(Text);
            }
        });
    }
};

TEST(MailSender, AStopEndsWhateverTheServerDoesAndNoMailGoesWithoutALine)
{
    TKsFakeSmtpServer::TOptions options;
    options.Silent = true;
    TKsFakeSmtpServer stalled(options);
    TKsTempFolder home;
    const std::string spool = home.File("mailqueue");
    constexpr int kMails = 20;
    TStopLines lines;
    {
        // The exchanges' own bounds are the server's (minutes): only the stop ends them.
        TKsMailSender sender(SettingsFor(stalled.Port()));
        lines.Attach(sender);
        // With a folder set, a mail that a stop leaves behind is kept there as a file instead of
        // being lost.
        sender.SetSpoolFolder(spool);
        for (int i = 0; i < kMails; ++i) {
            sender.QueueMail(Mail(Format("report %02d", i), Format("ops%02d@example.com", i)));
        }
        // Makes sure that the stop finds one mail in the middle of its exchange and the others
        // still waiting, the two states it has to deal with.
        ASSERT_TRUE(WaitUntil([&] { return stalled.Connections() >= 1; }, 60s));
        sender.Stop();
        EXPECT_EQ(sender.QueuedCount(), 0u);
    }
    // All 20 are kept, including the one whose exchange the stop cut short.
    ASSERT_EQ(lines.Kept.size(), static_cast<size_t>(kMails));
    for (int i = 0; i < kMails; ++i) {
        EXPECT_EQ(lines.Kept[static_cast<size_t>(i)],
                  Format("Mail \"report %02d\" to ops%02d@example.com kept for the next start: the server stopped "
                         "before it went.",
                         i, i));
    }
    EXPECT_TRUE(lines.NotSent.empty());

    // The next start sends them all, in the order they were queued, and forgets them.
    TKsFakeSmtpServer answering;
    {
        TKsMailSender sender(SettingsFor(answering.Port()));
        // Setting the folder is what brings the kept mails back into the queue; the thread then
        // sends them without a call from the test.
        sender.SetSpoolFolder(spool);
        ASSERT_TRUE(answering.WaitForTransactions(kMails, 60s));
        // A file goes away only once its mail has been sent, which can be a moment after the
        // server recorded it, hence the polling.
        ASSERT_TRUE(WaitUntil([&] { return std::filesystem::is_empty(spool); }, 60s));
    }
    const std::vector<TKsSmtpTransaction> all = answering.Transactions();
    ASSERT_EQ(all.size(), static_cast<size_t>(kMails));
    for (int i = 0; i < kMails; ++i) {
        EXPECT_EQ(Header(all[static_cast<size_t>(i)].Data, "Subject"), Format("report %02d", i));
    }

    // Without a folder to keep them in, each mail left is logged with its recipient and subject.
    TStopLines memoryOnly;
    {
        // No folder and no call to Stop: the destruction at the end of the block does the
        // stopping.
        TKsMailSender sender(SettingsFor(stalled.Port()));
        memoryOnly.Attach(sender);
        sender.QueueMail(Mail("first", "a@example.com"));
        sender.QueueMail(Mail("second", "b@example.com"));
    }
    EXPECT_TRUE(memoryOnly.Kept.empty());
    // The order matters here too: the mail already being sent comes first, then the one still
    // queued.
    EXPECT_EQ(memoryOnly.NotSent,
              (std::vector<std::string>{"Mail \"first\" to a@example.com not sent: the server stopped before it went.",
                                        "Mail \"second\" to b@example.com not sent: the server stopped before it went."}));
}

TEST(MailSender, AMailKeptFromAnEarlierRunKeepsItsAttachmentAndBytes)
{
    TKsTempFolder home;
    const std::string spool = home.File("mailqueue");
    TKsFakeSmtpServer::TOptions options;
    options.Silent = true;
    {
        TKsFakeSmtpServer stalled(options);
        // Has no thread, and the server would not answer anyway: the mail can only end up in the
        // folder when the sender is destroyed.
        TKsMailSender sender(SettingsFor(stalled.Port()), false);
        sender.SetSpoolFolder(spool);
        // Latin-1 letters, a control byte, an embedded line end and an empty attachment line:
        // bytes that the stored form has to give back unchanged.
        sender.QueueMail(std::make_unique<TKsMailAsciiAttachment>(
            "from@example.com", "to@example.com", "", "", "Journal d\xe9j\xe0", "body\r\n\x01 line",
            std::vector<std::string>{"first line", "", "caf\xe9"}, "/var/log/daylog.log"));
    }
    // A file that is no mail is set aside, the others still go.
    WriteTextFile(spool + "/0000000000000000.mail", "not a mail");
    TKsFakeSmtpServer answering;
    TKsMailSender sender(SettingsFor(answering.Port()), false);
    sender.SetSpoolFolder(spool);
    // Setting the folder does this by itself, before any flush. Renamed, the file is no longer
    // taken for a mail at the next start.
    EXPECT_TRUE(std::filesystem::exists(spool + "/0000000000000000.mail.unreadable"));
    // One mail sent: the unreadable file neither counts nor holds up the good one.
    EXPECT_EQ(sender.FlushQueue(), 1);
    ASSERT_TRUE(answering.WaitForTransactions(1, 10s));
    const std::string data = answering.Transactions().at(0).Data;
    EXPECT_EQ(Header(data, "Subject"), KsMail::EncodeSubject("Journal d\xe9j\xe0"));
    EXPECT_NE(data.find("daylog.log"), std::string::npos) << data;
    EXPECT_NE(data.find("caf=C3=A9"), std::string::npos) << data;
}

TEST(MailSender, TimerThreadFlushesTheQueue)
{
    TKsFakeSmtpServer server;
    // The third argument is the period of the thread, short enough here for the mail to leave well
    // within the wait; the test calls no flush.
    TKsMailSender sender(SettingsFor(server.Port()), true, 50);
    sender.QueueMail(Mail("timed"));
    ASSERT_TRUE(server.WaitForTransactions(1, 10s));
    EXPECT_EQ(Header(server.Transactions().at(0).Data, "Subject"), "timed");
}

TEST(MailSender, SilentServerBlocksNothingElse)
{
    TKsFakeSmtpServer::TOptions options;
    options.Silent = true;
    TKsFakeSmtpServer server(options);
    TKsMailSender sender(SettingsFor(server.Port()), false);
    sender.SetTimeouts({1000, 3000});
    sender.QueueMail(Mail("stuck"));
    // Runs on another thread because FlushQueue returns only when the exchange has ended, and the
    // test has to act in the meantime.
    std::future<int> flush = std::async(std::launch::async, [&] { return sender.FlushQueue(); });
    // Waits at most 200 times 10 ms, about 2 seconds, for the flush to reach the server.
    for (int i = 0; i < 200 && server.Connections() == 0; ++i) {
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_EQ(server.Connections(), 1);
    // The flush is stuck in the SMTP exchange; queueing does not wait for it.
    sender.QueueMail(Mail("later"));
    // Only "later" is counted: a mail leaves the queue when its sending begins, not when it ends.
    EXPECT_EQ(sender.QueuedCount(), 1u);
    // Still running, which proves that the queueing above happened during the exchange and not
    // after it.
    EXPECT_EQ(flush.wait_for(0ms), std::future_status::timeout);
    ASSERT_EQ(flush.wait_for(60s), std::future_status::ready);
    // Neither mail can be counted as sent: "stuck" ran into its time limit, and "later", if the
    // same flush took it up, met the same silent server.
    EXPECT_EQ(flush.get(), 0);
    EXPECT_TRUE(server.Transactions().empty());
}

TEST(MailSender, ApplySettingsWhileTheTimerRuns)
{
    TKsFakeSmtpServer first;
    TKsFakeSmtpServer second;
    // With so short a period the thread wakes while the loop below changes the settings, so both
    // sides use them at once.
    TKsMailSender sender(SettingsFor(first.Port()), true, 20);
    for (int i = 0; i < 50; ++i) {
        sender.ApplySettings(SettingsFor(i % 2 == 0 ? second.Port() : first.Port()));
        sender.SetCredentials("", "");
    }
    // The last round has i = 49, which is odd, so the first server's port is the one left in
    // force.
    EXPECT_EQ(sender.Settings().MailSMTPPort, first.Port());
    sender.QueueMail(Mail("after"));
    // The mail was queued after the last change and must go to the first server, not to one seen
    // in an earlier round.
    ASSERT_TRUE(first.WaitForTransactions(1, 10s));
}
