/*
 * Pins down the rules that turn storage accounts, backups, last-run records and action history
 * into what the console shows: home page alerts, counts and sentences, tree node texts, images and
 * fonts, saved tree state and status lines. Small builders make zeroed records holding just the
 * fields a case needs, and tables of named cases make a failure print its case. Alerts and tallies
 * both go through HomeBackups first, which merges repeated listings of a backup and weighs the
 * history against the server's flags. Dates hang on one fixed server clock passed as an argument,
 * so results do not depend on the day of the run.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ksClock.h"
#include "ksNorvexViewRules.h"
#include "ksText.h"
#include "ksUtils.h"

namespace {

// Sizes are in bytes and times in seconds. The constants are 64-bit, so products such as 2048 *
// kGiB or 200 * kDay do not overflow an int.
constexpr int64_t kGiB = 1073741824;
constexpr int64_t kHour = 3600;
constexpr int64_t kDay = 86400;

// The server's clock of the date cases: lundi 04 mars 2024, 09h 05.
const int64_t kServerClock = DateTimeToLocalSeconds(EncodeDateTime({2024, 3, 4, 9, 5, 0, 0}));

// The record starts zeroed and the copy stops one byte short of the array, so an overlong name is
// cut but still ends with a zero.
TKsStorageAccountStruct Account(const char* Name, int64_t TotalSize, int64_t FreeSpace)
{
    TKsStorageAccountStruct account{};
    std::strncpy(account.Name, Name, sizeof(account.Name) - 1);
    account.TotalSize = TotalSize;
    account.FreeSpace = FreeSpace;
    return account;
}

// Delay is the schedule's period in minutes, 1440 being one day, and 0 means no schedule. The ID
// stays 0 here, so a test with several backups uses NumberedBackup to tell them apart.
TKsBackupStruct Backup(const char* Name, bool Succeeded, bool Cleared, uint32_t Delay)
{
    TKsBackupStruct backup{};
    std::strncpy(backup.Name, Name, sizeof(backup.Name) - 1);
    backup.BackupSucceeded = Succeeded;
    backup.Cleared = Cleared;
    backup.Delay = Delay;
    return backup;
}

// Seconds is on the same local scale as kServerClock, so a case can write its date as the clock
// minus an age.
TKsBackupExStruct LastRun(int64_t Seconds)
{
    TKsBackupExStruct ex{};
    ex.BackupDate = Seconds;
    return ex;
}

// The home page's alerts as the window makes them: over the backups HomeBackups gives.
std::vector<TKsHomeAlert> HomeAlerts(const TKsStorageAccountStructs& Accounts, const TKsBackupStructs& Backups,
                                     const TKsBackupExStructs& BackupsEx, const TKsActionsHistoryStructs& History,
                                     int64_t ServerClock)
{
    // The raw listing is passed beside the merged one. BackupsEx runs parallel to Backups: the
    // record at an index dates the listing at the same index.
    return BuildHomeAlerts(Accounts, Backups, HomeBackups(Backups, BackupsEx, History), ServerClock);
}

// Reduces the alerts to their image numbers, keeping their order. Image 3 is a backup not
// validated and 4 one not run for three months, but 2 serves both a missed schedule and an account
// short of space, so only the position or the text tells those two apart.
std::vector<int> Images(const std::vector<TKsHomeAlert>& Alerts)
{
    std::vector<int> images;
    for (const TKsHomeAlert& alert : Alerts) {
        images.push_back(alert.ImageIndex);
    }
    return images;
}

// Two limits apply, and either one is enough: free space strictly under 1 GiB, or at most a tenth
// of the total. The table sits on each edge: 10 of 100 GiB alerts, while exactly 1 GiB of 2 does
// not, being neither under 1 GiB nor within a tenth.
TEST(NorvexViewRulesTest, AccountAlertsAtTheGiBAndTenthLimits)
{
    // With a total of 0 no share can be worked out, so only the 1 GiB limit is left: half a GiB
    // free alerts and 2 GiB does not. Total and free both 0 means the account reported nothing,
    // which is not taken for a full drive.
    const struct {
        const char* Name;
        int64_t Total;
        int64_t Free;
        bool Alert;
    } cases[] = {
        {"12 of 100 GiB free", 100 * kGiB, 12 * kGiB, false},
        {"exactly a tenth free", 100 * kGiB, 10 * kGiB, true},
        {"2 GiB of 100 free", 100 * kGiB, 2 * kGiB, true},
        {"half a GiB of 2 TiB free", 2048 * kGiB, kGiB / 2, true},
        {"one byte under 1 GiB of a small drive", kGiB + 1, kGiB - 1, true},
        {"exactly 1 GiB of 2 free", 2 * kGiB, kGiB, false},
        {"nothing reported", 0, 0, false},
        {"no total, half a GiB free", 0, kGiB / 2, true},
        {"no total, 2 GiB free", 0, 2 * kGiB, false},
        {"full drive", 100 * kGiB, 0, true},
    };
    for (const auto& c : cases) {
        const TKsStorageAccountStruct account = Account("store", c.Total, c.Free);
        EXPECT_EQ(IsAccountShortOfSpace(account), c.Alert) << c.Name;
        const auto alerts = HomeAlerts({account}, {}, {}, {}, kServerClock);
        // Stops the test here on a wrong count, since alerts[0] is read next and would not exist
        // in an empty list.
        ASSERT_EQ(alerts.size(), c.Alert ? 1u : 0u) << c.Name;
        if (c.Alert) {
            EXPECT_EQ(alerts[0].ImageIndex, kAlertImageShortOfSpace);
            // The sentence names both limits whichever one was crossed, so one expected text does
            // for each alerting case.
            EXPECT_EQ(alerts[0].Text,
                      "Le compte de stockage \"store\" n'a plus que 1 Go ou 10% d'espace libre pour les sauvegardes.");
        }
        // The tree shows the same accounts in red.
        TNorvexNode node;
        // The kind has to be set along with the account, as the font rule picks its test by the
        // node's kind.
        node.Kind = kNodeAccount;
        node.Account = account;
        EXPECT_EQ(NodeFont(node).Color, c.Alert ? TKsNodeColor::Red : TKsNodeColor::Default) << c.Name;
    }
}

// The rules are tried in order and the first that applies ends the search: not validated, then the
// date rules. So a failed backup last run 200 days ago gives image 3 alone, and a scheduled one of
// the same age gives 2 and not 4.
TEST(NorvexViewRulesTest, BackupAlertsOnePerBackupAtMost)
{
    const struct {
        const char* Name;
        TKsBackupStruct Backup;
        // A negative value puts the last run in the future: -100 days is a date 100 days ahead of
        // the clock, and it raises the three-month alert as a date 100 days behind would.
        int64_t LastRunBefore; // seconds before the server's clock
        // 0 stands for an unknown clock. The date rules are then skipped, while the not validated
        // rule, which needs no date, still applies.
        int64_t ServerClock;
        std::vector<int> Images;
    } cases[] = {
        {"schedule missed by an hour", Backup("b", true, false, 1440), 25 * kHour, kServerClock, {2}},
        {"schedule kept", Backup("b", true, false, 1440), 23 * kHour, kServerClock, {}},
        {"schedule missed long ago: no three-month alert besides",
         Backup("b", true, false, 1440),
         200 * kDay,
         kServerClock,
         {2}},
        {"not run for 96 days", Backup("b", true, false, 0), 96 * kDay, kServerClock, {4}},
        {"not run for 95 days and 23 hours", Backup("b", true, false, 0), 95 * kDay + 23 * kHour, kServerClock, {}},
        // Empty (never run, or emptied since): new, not failed: no run to validate, and no date
        // rule.
        {"cleared", Backup("b", true, true, 1440), 200 * kDay, kServerClock, {}},
        {"not validated", Backup("b", false, false, 1440), 200 * kDay, kServerClock, {3}},
        {"not validated and cleared", Backup("b", false, true, 0), 0, kServerClock, {3}},
        {"no server clock", Backup("b", true, false, 1440), 200 * kDay, 0, {}},
        {"no server clock, not validated", Backup("b", false, false, 1440), 200 * kDay, 0, {3}},
        {"a last run ahead of the server", Backup("b", true, false, 0), -100 * kDay, kServerClock, {4}},
    };
    for (const auto& c : cases) {
        // The last run is counted from kServerClock and not from the case's own clock, so the
        // cases without a server clock still hold a real, old date and show that it is ignored.
        const auto alerts = HomeAlerts({}, {c.Backup}, {LastRun(kServerClock - c.LastRunBefore)}, {}, c.ServerClock);
        EXPECT_EQ(Images(alerts), c.Images) << c.Name;
    }

    // The texts, with the last run in the long French form.
    const int64_t lastRun = kServerClock - 25 * kHour; // dimanche 03 mars 2024, 08h 05
    auto alerts = HomeAlerts({}, {Backup("Compta", true, false, 1440)}, {LastRun(lastRun)}, {}, kServerClock);
    ASSERT_EQ(alerts.size(), 1u);
    // A hex escape swallows each hex digit that follows it. The literal is therefore closed before
    // the "c" of "cut", and the "e" after an accented letter is written \x65; joining the pieces
    // would change the characters.
    EXPECT_EQ(alerts[0].Text, "Echec de la planification: La sauvegarde \"Compta\" devrait avoir \xE9t\xE9 ex\xE9"
                              "cut\xE9\x65 (derni\xE8re ex\xE9"
                              "cution: dimanche 03 mars 2024, 08h 05)");
    // 96 days is the first whole number of days that alerts, as the table shows with 95 days and
    // 23 hours staying silent. Counting back from 4 March 2024 over a 29-day February gives 29
    // November 2023.
    alerts = HomeAlerts({}, {Backup("Compta", true, false, 0)}, {LastRun(kServerClock - 96 * kDay)}, {}, kServerClock);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].Text, "La sauvegarde \"Compta\" n'a pas \xE9t\xE9 ex\xE9"
                              "cut\xE9\x65 depuis plus de 3 mois (derni\xE8re ex\xE9"
                              "cution: mercredi 29 novembre 2023, 09h 05)");
    // The last run is the clock itself, so no date rule can apply and the alert comes from the
    // server's flag alone.
    alerts = HomeAlerts({}, {Backup("Compta", false, false, 0)}, {LastRun(kServerClock)}, {}, kServerClock);
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].Text, "La sauvegarde \"Compta\" n'est pas valid\xE9\x65 correctement.");

    // A failed extended request leaves a zero record: last run in 1970.
    alerts = HomeAlerts({}, {Backup("b", true, false, 0)}, {TKsBackupExStruct{}}, {}, kServerClock);
    // The backup is not marked cleared, so its zero date is read as a real one, far more than
    // three months old, and not as "never run". The braces make a list holding the number 4, not a
    // list of four elements.
    EXPECT_EQ(Images(alerts), std::vector<int>{4});
}

// Class 0 is a backup run, 1 a restore and 2 a clear. An action ended whole when it has no errors
// and an End of 0; End 1 is a failure and 2 an abandoned action. With the defaults, a call gives a
// backup run that reached its end.
TKsActionsHistoryStruct BackupRun(int64_t BackupID, int64_t Start, int64_t Errors, int32_t End = 0, uint8_t Class = 0)
{
    TKsActionsHistoryStruct item{};
    item.BackupID = BackupID;
    item.StartDate = Start;
    item.Erroneous = Errors;
    item.TransactionEnd = End;
    item.ActionClass = Class;
    return item;
}

// The ID is what makes two listings the same backup, so the order and tally tests need distinct
// ones.
TKsBackupStruct NumberedBackup(int64_t ID, const char* Name, bool Succeeded, bool Cleared, uint32_t Delay)
{
    TKsBackupStruct backup = Backup(Name, Succeeded, Cleared, Delay);
    backup.ID = ID;
    return backup;
}

// Accounts first, then the backups in the order of their first listing; a backup linked to two
// users is there once, dated by the later of its users' last runs.
TEST(NorvexViewRulesTest, AlertsComeInTheirOrderOncePerBackup)
{
    const TKsBackupStruct linked = NumberedBackup(1, "linked", false, false, 0);
    const TKsBackupStruct old = NumberedBackup(2, "old", true, false, 0);
    const TKsBackupStruct daily = NumberedBackup(3, "daily", true, false, 1440);
    // The last-run records match the five listings by position. "daily" appears with runs 25 hours
    // and 1 hour old; the later one counts, so its one-day schedule is kept and it raises nothing.
    // Taking its first record would add a missed schedule.
    auto alerts = HomeAlerts({Account("a", 100 * kGiB, kGiB / 2), Account("b", 100 * kGiB, 50 * kGiB)},
                             {linked, old, daily, linked, daily},
                             {LastRun(kServerClock), LastRun(kServerClock - 100 * kDay),
                              LastRun(kServerClock - 25 * kHour), LastRun(kServerClock), LastRun(kServerClock - kHour)},
                             {}, kServerClock);
    // The 2 is account "a", down to half a GiB, account "b" being half free. The 3 is "linked",
    // whose flag is false, told once for its two listings, and the 4 is "old", last run 100 days
    // ago.
    EXPECT_EQ(Images(alerts), (std::vector<int>{2, 3, 4}));

    // The history's last run decides over the server's flag, for each backup once: "old" ended
    // with an error, "linked" ended whole since its flag was cleared.
    alerts = HomeAlerts({}, {linked, old, linked}, {LastRun(kServerClock), LastRun(kServerClock), LastRun(0)},
                        {BackupRun(1, kServerClock - kDay, 0), BackupRun(2, kServerClock - kDay, 1)}, kServerClock);
    // The only alert left is the one for "old". "linked" has a false flag but a whole run in the
    // history, and the 0 date of its second listing loses to the later one, so no date rule
    // catches it either.
    ASSERT_EQ(alerts.size(), 1u);
    EXPECT_EQ(alerts[0].Text, "La sauvegarde \"old\" n'est pas valid\xE9\x65 correctement.");
}

// A new backup (never run, a schedule or not) and an emptied one raise no alert: only a failed
// run does, and an emptied backup that the history shows failing before its clear does not.
TEST(NorvexViewRulesTest, EmptyBackupsRaiseNoAlert)
{
    const int64_t t = kServerClock;
    const TKsBackupStruct fresh = NumberedBackup(1, "fresh", true, true, 0);
    const TKsBackupStruct scheduled = NumberedBackup(2, "scheduled", true, true, 1440);
    const TKsBackupStruct emptied = NumberedBackup(3, "emptied", true, true, 0);
    const TKsBackupStruct failed = NumberedBackup(4, "failed", true, false, 0);
    const TKsBackupStruct failedEmpty = NumberedBackup(5, "failedEmpty", false, true, 0);
    // Backup 3 fails a day ago and is cleared an hour ago, so the clear cancels the failure.
    // Backup 4 fails with nothing after it, which outweighs its good flag. The other three have no
    // history and are judged by their flags.
    const TKsActionsHistoryStructs history = {BackupRun(3, t - kDay, 1), BackupRun(3, t - kHour, 0, 0, 2),
                                              BackupRun(4, t - kHour, 1)};
    // "fresh" and "scheduled" have a last run of 0, which would break both date rules if their
    // Cleared flag did not take them out first. "failedEmpty" is cleared too, but its
    // BackupSucceeded flag is false and no history contradicts it, so it alerts.
    const auto alerts =
        HomeAlerts({}, {fresh, scheduled, emptied, failed, failedEmpty},
                   {LastRun(0), LastRun(0), LastRun(t - kDay), LastRun(t - kHour), LastRun(t)}, history, t);
    std::vector<std::string> texts;
    for (const TKsHomeAlert& alert : alerts) {
        texts.push_back(alert.Text);
    }
    // Texts are compared rather than images, because both alerts carry image 3 and only the names
    // show which backups raised them.
    EXPECT_EQ(texts, (std::vector<std::string>{
                         "La sauvegarde \"failed\" n'est pas valid\xE9\x65 correctement.",
                         "La sauvegarde \"failedEmpty\" n'est pas valid\xE9\x65 correctement.",
                     }));
}

// A UTF-8 name in the console's Latin-1 texts (the home alerts, the tree's columns) reads as
// itself once shown: each piece is converted at its own edge.
TEST(NorvexViewRulesTest, UtfEightNamesReadAsThemselvesInTheConsolesTexts)
{
    // Each accented letter is two bytes here, where the alert's own words use one byte for it.
    // Joining the two as they stand would give a text that is valid in neither encoding.
    const char* const name = "Donn\xC3\xA9\x65s \xC3\xA9t\xC3\xA9";
    const auto alerts = HomeAlerts({Account("Re\xC3\xA7us", 100 * kGiB, 0)}, {Backup(name, false, false, 0)},
                                   {LastRun(kServerClock)}, {}, kServerClock);
    std::vector<std::string> shown;
    for (const TKsHomeAlert& alert : alerts) {
        // The conversion is applied to the finished sentence, as a display would do it. It gives
        // the right result only if name and words were brought to one encoding when the sentence
        // was built; otherwise the name would come out converted twice.
        shown.push_back(TextToUtf8(alert.Text));
    }
    EXPECT_EQ(shown, (std::vector<std::string>{
                         "Le compte de stockage \"Re\xC3\xA7us\" n'a plus que 1 Go ou 10% d'espace libre pour les "
                         "sauvegardes.",
                         "La sauvegarde \"Donn\xC3\xA9\x65s \xC3\xA9t\xC3\xA9\" n'est pas valid\xC3\xA9\x65 correctement.",
                     }));
    // The accounts left out of the figure, of both encodings, each read as itself.
    EXPECT_EQ(TextToUtf8(StorageAccountsText(2, 0, {"Re\xC3\xA7us", "\xC9t\xE9"})),
              "2 compte(s) de stockage, occupation inconnue (espace illisible: \"Re\xC3\xA7us\", \"\xC3\x89t\xC3\xA9\").");
}

// A restore that did not end whole is an alert of its own, until a later restore ends whole;
// the backup's own state is told beside it.
TEST(NorvexViewRulesTest, AFailedLastRestoreIsAnAlert)
{
    // The flag is good and there is no schedule, so any alert about the backup itself has to come
    // from the history.
    const TKsBackupStruct docs = NumberedBackup(1, "Docs", true, false, 0);
    const int64_t t = kServerClock;
    const std::string alert = "La derni\xE8re restauration de la sauvegarde \"Docs\" n'a pas abouti : des fichiers "
                              "n'ont pas \xE9t\xE9 restaur\xE9s.";
    struct TCase {
        const char* Name;
        TKsActionsHistoryStructs History;
        std::vector<std::string> Texts;
    };
    // In the first three cases the restore misses one condition of a whole end at a time: End 1,
    // then three files in error with End 0, then End 2. When the backup run failed as well, both
    // alerts are given, the restore's first.
    const std::vector<TCase> cases = {
        {"restore failed", {BackupRun(1, t - kDay, 0), BackupRun(1, t - kHour, 0, 1, 1)}, {alert}},
        {"restore with files in error", {BackupRun(1, t - kDay, 0), BackupRun(1, t - kHour, 3, 0, 1)}, {alert}},
        {"restore abandoned", {BackupRun(1, t - kDay, 0), BackupRun(1, t - kHour, 0, 2, 1)}, {alert}},
        {"a whole restore since",
         {BackupRun(1, t - kDay, 0), BackupRun(1, t - kHour, 0, 1, 1), BackupRun(1, t, 0, 0, 1)},
         {}},
        {"no restore", {BackupRun(1, t - kDay, 0)}, {}},
        {"a failed run and a failed restore",
         {BackupRun(1, t - kDay, 1), BackupRun(1, t - kHour, 0, 1, 1)},
         {alert, "La sauvegarde \"Docs\" n'est pas valid\xE9\x65 correctement."}},
    };
    for (const TCase& c : cases) {
        const TKsBackupStructs backups{docs};
        // HomeBackups and BuildHomeAlerts are called one after the other here instead of through
        // HomeAlerts; the restore's outcome has to travel from the history to the alert inside the
        // merged backups.
        const auto home = HomeBackups(backups, {LastRun(t)}, c.History);
        std::vector<std::string> texts;
        for (const TKsHomeAlert& shown : BuildHomeAlerts({}, backups, home, t)) {
            texts.push_back(shown.Text);
        }
        EXPECT_EQ(texts, c.Texts) << c.Name;
    }
}

// The figure is used space over total space, both summed over the accounts that report a total.
// Accounts at 50 and 60 of 100 give 110 / 200 = 55%; a third one reporting nothing is named in the
// line and does not pull the figure down.
TEST(NorvexViewRulesTest, AverageOccupation)
{
    // Exact halves round to the even number: 101 / 200 is 50.5% and gives 50, 103 / 200 is 51.5%
    // and gives 52. Accounts with the same total and free space are taken for one volume, so the
    // last case is (50 + 300) / 400 = 87.5%, giving 88; counting that volume twice would give 80.
    const struct {
        const char* Name;
        TKsStorageAccountStructs Accounts;
        int Expected;
        std::vector<std::string> Unread;
        const char* Line;
    } cases[] = {
        {"none", {}, 0, {}, "0 compte(s) de stockage, occupation moyenne: 0%."},
        {"one", {Account("a", 100 * kGiB, 27 * kGiB)}, 73, {}, "1 compte(s) de stockage, occupation moyenne: 73%."},
        {"one without a total",
         {Account("a", 0, 27 * kGiB)},
         0,
         {"a"},
         "1 compte(s) de stockage, occupation inconnue (espace illisible: \"a\")."},
        // An account that could not be read is left out of the average, and named.
        {"50, 60 and a zero total",
         {Account("a", 100, 50), Account("b", 100, 40), Account("c", 0, 0)},
         55,
         {"c"},
         "3 compte(s) de stockage, occupation moyenne: 55% (hors \"c\", espace illisible)."},
        {"two unread",
         {Account("a", 0, 0), Account("b", 100, 40), Account("c", 0, 0)},
         60,
         {"a", "c"},
         "3 compte(s) de stockage, occupation moyenne: 60% (hors \"a\", \"c\", espace illisible)."},
        {"50 and 51: half to even", {Account("a", 100, 50), Account("b", 100, 49)}, 50, {}, nullptr},
        {"51 and 52: half to even", {Account("a", 100, 49), Account("b", 100, 48)}, 52, {}, nullptr},
        // Counted as df counts the volumes together: a small full volume does not outweigh a
        // large one at 39.5% (an average of the shares would say 70%).
        {"a small full volume beside a large one",
         {Account("tmp", 1 * kGiB, 0), Account("data", 1000 * kGiB, 605 * kGiB)},
         40,
         {},
         "2 compte(s) de stockage, occupation moyenne: 40%."},
        // Two accounts on one volume count it once.
        {"one volume, two accounts", {Account("a", 100, 50), Account("b", 100, 50), Account("c", 300, 0)}, 88, {}, nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AverageOccupation(c.Accounts), c.Expected) << c.Name;
        // A total of 0 is enough to make an account unread, even when it reports free space.
        // Unread accounts are not merged as volumes are: two that both report 0 and 0 are each
        // named.
        EXPECT_EQ(UnreadAccounts(c.Accounts), c.Unread) << c.Name;
        if (c.Line != nullptr) {
            // The line is built from the expected figure, not the computed one, so a wrong average
            // fails its own check above and leaves this one to judge the wording. With no account
            // at all it says 0%, not unknown.
            EXPECT_EQ(StorageAccountsText(c.Accounts.size(), c.Expected, c.Unread), c.Line) << c.Name;
        }
    }
}

// Each backup counted once though listed under each of its users; a backup whose last run the
// history records as faulty is not validated whatever the server's flag; a backup never run
// (empty, its flag set on its creation and its users' last-run dates those of their links) or
// emptied since is counted as empty, not as failed.
TEST(NorvexViewRulesTest, BackupsTallyAsTheHistoryRecordsTheLastRuns)
{
    const TKsBackupStruct shared = NumberedBackup(1, "shared", true, false, 0);
    const TKsBackupStruct never = NumberedBackup(2, "never", true, true, 0);
    const TKsBackupStruct failed = NumberedBackup(3, "failed", true, false, 0);
    const TKsBackupStruct mended = NumberedBackup(4, "mended", true, false, 0);
    const TKsBackupStruct flagged = NumberedBackup(5, "flagged", false, false, 0);
    const TKsBackupStruct emptied = NumberedBackup(6, "emptied", true, true, 0);
    const int64_t t = kServerClock;
    // Backup 4 shows why actions are told apart: its latest entry is a restore with two errors,
    // and reading that as the last run would count the backup as not validated. Backups 2 and 5
    // are left out, so they fall back on the server's flags.
    const TKsActionsHistoryStructs history = {
        BackupRun(1, t - kDay, 0), BackupRun(3, t - kHour, 1), // the folder missing: one error
        BackupRun(4, t - kDay, 1), BackupRun(4, t - kHour, 0), // a failed run, then a whole one
        BackupRun(4, t, 2, 0, 1),                              // a restore after it: not a backup run
        BackupRun(6, t - kDay, 0), BackupRun(6, t, 0, 0, 2),   // a whole run, then a clear
    };
    // The three counts overlap: Count covers each distinct backup, and the other two are parts of
    // it. In the last case four listings make two backups, one failed and one empty.
    const struct {
        const char* Name;
        TKsBackupStructs Backups;
        TKsBackupExStructs BackupsEx;
        TKsActionsHistoryStructs History;
        int32_t Count;
        int32_t NotValidated;
        int32_t Empty;
    } cases[] = {
        {"a shared backup under its two users", {shared, shared}, {LastRun(t), LastRun(0)}, history, 1, 0, 0},
        {"never run", {never}, {LastRun(t - kDay)}, history, 1, 0, 1},
        {"last run failed", {failed}, {LastRun(t)}, history, 1, 1, 0},
        {"last run whole after a failed one", {mended}, {LastRun(t)}, history, 1, 0, 0},
        {"emptied since a whole run", {emptied}, {LastRun(t - kDay)}, history, 1, 0, 1},
        {"no history: the server's flag once run", {shared, flagged}, {LastRun(t), LastRun(t)}, {}, 2, 1, 0},
        {"no history, never run", {never}, {LastRun(t - kDay)}, {}, 1, 0, 1},
        {"the two, each shared",
         {failed, never, failed, never},
         {LastRun(t), LastRun(t - kDay), LastRun(0), LastRun(t)},
         history,
         2,
         1,
         1},
    };
    for (const auto& c : cases) {
        // The tally reads the same merged list the alerts are built from, so the page's figures
        // and its alerts rest on one judgement of each backup.
        const TKsBackupsTally tally = TallyBackups(HomeBackups(c.Backups, c.BackupsEx, c.History));
        EXPECT_EQ(tally.Count, c.Count) << c.Name;
        EXPECT_EQ(tally.NotValidated, c.NotValidated) << c.Name;
        EXPECT_EQ(tally.Empty, c.Empty) << c.Name;
    }
}

TEST(NorvexViewRulesTest, HomePageTexts)
{
    EXPECT_EQ(UsersCountText(12), "12 utilisateur(s).");
    EXPECT_EQ(GroupsCountText(0), "0 groupe(s) d'utilisateur.");
    // The unread list is left to its default here, which gives the line without any "hors" part.
    EXPECT_EQ(StorageAccountsText(3, 37), "3 compte(s) de stockage, occupation moyenne: 37%.");
    // The verb agrees with each count: singular up to one, plural from two.
    const struct {
        // Noun and verbs follow different numbers: with 4 backups and 1 not validated the noun is
        // plural and the verb singular. The part about empty backups is dropped when Empty is 0,
        // while the not validated part stays even at 0.
        int32_t Count, NotValidated, Empty;
        const char* Text;
    } backups[] = {
        {4, 1, 0, "4 sauvegardes exploit\xE9\x65s, dont 1 n'est pas valid\xE9\x65 correctement."},
        {261, 2, 257,
         "261 sauvegardes exploit\xE9\x65s, dont 2 ne sont pas valid\xE9\x65s correctement et 257 sont vides "
         "(jamais ex\xE9\x63ut\xE9\x65s ou vid\xE9\x65s)."},
        {3, 1, 1,
         "3 sauvegardes exploit\xE9\x65s, dont 1 n'est pas valid\xE9\x65 correctement et 1 est vide "
         "(jamais ex\xE9\x63ut\xE9\x65s ou vid\xE9\x65s)."},
        {1, 0, 0, "1 sauvegarde exploit\xE9\x65, dont 0 n'est pas valid\xE9\x65 correctement."},
        {0, 0, 0, "0 sauvegarde exploit\xE9\x65, dont 0 n'est pas valid\xE9\x65 correctement."},
    };
    for (const auto& c : backups) {
        EXPECT_EQ(BackupsCountText(c.Count, c.NotValidated, c.Empty), c.Text) << c.Count;
    }
    EXPECT_EQ(ServerUptimeText(kServerClock), "Le serveur est d\xE9marr\xE9 depuis lundi 04 mars 2024, 09h 05");
}

TEST(NorvexViewRulesTest, NodeTextsImagesAndFonts)
{
    TNorvexNode usersRoot;
    usersRoot.Kind = kNodeUsersRoot;
    TNorvexNode accountsRoot;
    accountsRoot.Kind = kNodeAccountsRoot;

    TNorvexNode group;
    group.Kind = kNodeGroup;
    std::strcpy(group.Group.GroupDomain, "Compta");
    std::strcpy(group.Group.Description, "Service comptable");

    TNorvexNode user;
    user.Kind = kNodeUser;
    std::strcpy(user.User.UserName, "anne");
    std::strcpy(user.User.GroupDomain, "Compta");
    user.Size = 4 * 1048576;
    user.StoredSize = 3 * 1048576;
    // Copied before the full name is filled in, so the pair differs by that field alone: the third
    // column shows the full name when there is one and the login with its group otherwise.
    TNorvexNode namedUser = user;
    std::strcpy(namedUser.User.UserFullName, "Anne Martin");

    TNorvexNode account;
    account.Kind = kNodeAccount;
    account.Account = Account("main", 100 * kGiB, 40 * kGiB);
    account.Location = "/srv/backups/";
    TNorvexNode unknownAccount = account;
    unknownAccount.Account = Account("nas", 0, 0);
    TNorvexNode noTotalAccount = account;
    // 5 GiB free with no total still gives no occupation figure, as a share needs a total. The
    // column then starts directly with the location.
    noTotalAccount.Account = Account("nas", 0, 5 * kGiB);

    // A backup node is drawn as the home page found it (Validated), and when not validated by
    // the server's flags: empty, or failed.
    TNorvexNode backup;
    backup.Kind = kNodeBackup;
    backup.Backup = Backup("Documents", true, false, 0);
    backup.Validated = true;
    backup.Size = 2 * 1048576;
    backup.StoredSize = 512 * 1024;
    TNorvexNode categorised = backup;
    std::strcpy(categorised.Backup.CategoryName, "Bureautique");
    // The four variants that follow cover how Validated and the two flags combine. Validated false
    // leads to the flags: cleared with a good flag is drawn as empty in blue, and anything else as
    // failed in red.
    TNorvexNode cleared = backup;
    cleared.Backup.Cleared = true;
    cleared.Validated = false;
    TNorvexNode failed = backup;
    failed.Backup.BackupSucceeded = false;
    failed.Validated = false;
    // Failure wins over emptiness: with BackupSucceeded false as well, the node gets image 7 in
    // red and not image 6 in blue.
    TNorvexNode clearedFailed = cleared;
    clearedFailed.Backup.BackupSucceeded = false;
    TNorvexNode lastRunFailed = backup; // the server's flags say whole, the history not
    lastRunFailed.Validated = false;

    const struct {
        const char* Name;
        // A reference to one of the nodes above, which therefore have to be complete before the
        // table is built and outlive it.
        const TNorvexNode& Node;
        std::string Texts[3];
        int Image;
        bool Bold;
        TKsNodeColor Color;
    } cases[] = {
        {"users root", usersRoot, {"Utilisateurs et groupes", "", ""}, 0, true, TKsNodeColor::Default},
        {"accounts root", accountsRoot, {"Comptes de stockage", "", ""}, 0, true, TKsNodeColor::Default},
        {"group", group, {"Compta", "", "Service comptable"}, 2, false, TKsNodeColor::Default},
        {"user", user, {"anne", "4 Mo (3 Mo stock\xE9s)", "Login: anne@Compta"}, 4, false, TKsNodeColor::Default},
        {"user with a full name",
         namedUser,
         {"anne", "4 Mo (3 Mo stock\xE9s)", "Anne Martin"},
         4,
         false,
         TKsNodeColor::Default},
        {"account",
         account,
         {"main", "", "Occupation: 60%, Localisation: /srv/backups/"},
         3,
         false,
         TKsNodeColor::Default},
        {"account reporting nothing",
         unknownAccount,
         {"nas", "", "Localisation: /srv/backups/"},
         3,
         false,
         TKsNodeColor::Default},
        {"account without a total",
         noTotalAccount,
         {"nas", "", "Localisation: /srv/backups/"},
         3,
         false,
         TKsNodeColor::Default},
        {"backup", backup, {"Documents", "2 Mo (512 Ko stock\xE9s)", ""}, 5, false, TKsNodeColor::Default},
        {"backup with a category",
         categorised,
         {"Documents (Bureautique)", "2 Mo (512 Ko stock\xE9s)", ""},
         5,
         false,
         TKsNodeColor::Default},
        {"cleared backup", cleared, {"Documents", "2 Mo (512 Ko stock\xE9s)", ""}, 6, false, TKsNodeColor::Blue},
        {"backup not validated", failed, {"Documents", "2 Mo (512 Ko stock\xE9s)", ""}, 7, false, TKsNodeColor::Red},
        {"cleared and not validated",
         clearedFailed,
         {"Documents", "2 Mo (512 Ko stock\xE9s)", ""},
         7,
         false,
         TKsNodeColor::Red},
        {"last run failed", lastRunFailed, {"Documents", "2 Mo (512 Ko stock\xE9s)", ""}, 7, false, TKsNodeColor::Red},
    };
    for (const auto& c : cases) {
        for (int column = 0; column < 3; ++column) {
            EXPECT_EQ(NodeText(c.Node, column), c.Texts[column]) << c.Name << ", column " << column;
        }
        EXPECT_EQ(NodeImageIndex(c.Node, 0), c.Image) << c.Name;
        // Only the first column carries a picture; -1 means none.
        EXPECT_EQ(NodeImageIndex(c.Node, 1), -1) << c.Name;
        EXPECT_EQ(NodeFont(c.Node).Bold, c.Bold) << c.Name;
        EXPECT_EQ(NodeFont(c.Node).Color, c.Color) << c.Name;
    }
    // Each size named as the backup dialog names them.
    EXPECT_EQ(NodeText(user, 1), SizeAndStoredText(user.Size, user.StoredSize));
}

TEST(NorvexViewRulesTest, AdministratorsAreRecognisedWithoutCase)
{
    EXPECT_TRUE(IsAdministratorsGroup("NORVEX"));
    EXPECT_TRUE(IsAdministratorsGroup("norvex"));
    // The whole name has to match: a group that only starts with the administrators' name is not
    // one.
    EXPECT_FALSE(IsAdministratorsGroup("norvex2"));
    TNorvexNode root;
    std::strcpy(root.User.UserName, "Root");
    std::strcpy(root.User.GroupDomain, "Norvex");
    EXPECT_TRUE(IsDefaultAdministrator(root.User));
    // The user name stays "Root", which shows that the name alone is not enough and the group has
    // to be the administrators' one too.
    std::strcpy(root.User.GroupDomain, "Compta");
    EXPECT_FALSE(IsDefaultAdministrator(root.User));
}

TEST(NorvexViewRulesTest, TreeStateLines)
{
    // Each level adds its name and a ":", so a path also ends with one. The path is the key under
    // which a node's state is stored and looked up.
    const std::string group = ChildNodePath(ChildNodePath("", kUsersRootText), "Compta");
    EXPECT_EQ(group, "Utilisateurs et groupes:Compta:");
    // The line is the path, "=", then expanded and selected in that order, with -1 for true and 0
    // for false.
    EXPECT_EQ(TreeStateLine(group, true, false), "Utilisateurs et groupes:Compta:=-1|0");
    EXPECT_EQ(TreeStateLine(group, false, true), "Utilisateurs et groupes:Compta:=0|-1");

    // Reading is laxer than writing: blanks are trimmed, any non-zero number or TRUE counts as
    // true, and a word that is no Boolean as false. A line without exactly two items is dropped
    // whole. The name "x=y" shows that the value does not start at the first "=".
    const TKsTreeStateLookup lookup({
        TreeStateLine("a:", true, true),
        "a:=0|0",       // a second line of a path: the first wins
        "b:= 1 | 0 ",   // blanks around the items, any non-zero number
        "c:=-1|yes",    // no Boolean: false
        "d:=-1",        // one item: nothing restored
        "e:=-1|-1|-1",  // three items: nothing restored
        "x=y:=TRUE|-1", // a name holding "="
        "no separator",
    });
    const struct {
        const char* Path;
        bool Found;
        bool Expanded;
        bool Selected;
    } cases[] = {
        {"a:", true, true, true},    {"b:", true, true, false},   {"c:", true, true, false},
        {"d:", false, false, false}, {"e:", false, false, false}, {"x=y:", true, true, true},
        {"f:", false, false, false},
    };
    for (const auto& c : cases) {
        bool expanded = false;
        bool selected = false;
        EXPECT_EQ(lookup.Find(c.Path, expanded, selected), c.Found) << c.Path;
        // The two outputs are checked only for a path that was found; for the others the test
        // fixes nothing about them.
        if (c.Found) {
            EXPECT_EQ(expanded, c.Expanded) << c.Path;
            EXPECT_EQ(selected, c.Selected) << c.Path;
        }
    }
}

TEST(NorvexViewRulesTest, StatusPanelTexts)
{
    TKsServerStatsStruct stats{};
    stats.ConnectedUsers = 3;
    stats.OpenedSessions = 5;
    stats.MemoryLoad = 42;
    stats.TotalVirtual = 2 * kGiB;
    stats.AvailVirtual = 512 * 1048576;
    const auto texts = StatusPanelTexts(stats);
    EXPECT_EQ(texts[0], "Util. connect\xE9s: 3");
    EXPECT_EQ(texts[1], "Sessions ouvertes: 5");
    EXPECT_EQ(texts[2], "Util. m\xE9m. phys.: 42%");
    // The expected sizes come from the shared formatter, so this checks which figure goes on which
    // line and its caption, and leaves the way sizes are written to the formatter. Total and
    // available memory differ, so swapping them would fail.
    EXPECT_EQ(texts[3], "Virt. tot.: " + FormatByteSize(2 * kGiB));
    EXPECT_EQ(texts[4], "Virt. disp.: " + FormatByteSize(512 * 1048576));
}

} // namespace
