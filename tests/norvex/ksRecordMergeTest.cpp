/*
 * Exercises the three-way merge behind the user and server configuration dialogs, between the
 * record as first read, as edited here and as the server holds it now. A generic checker drives
 * fields through each kind of change using two distinct edits per field; right boxes and Booleans
 * have only two values, so they get loops of their own. Labels tie the edits to the dialogs' field
 * tables, so a field added or renamed there fails until its case follows. The conflicts a merge
 * collects feed the question put to the user, whose wording, encoding and hiding of passwords are
 * checked last.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "ServerConfigFormUnit.h"
#include "UserFormUnit.h"
#include "ksRecordMerge.h"
#include "ksText.h"

namespace {

// One field of a dialog's table, edited two ways: Mine as this dialog changes it, Others as
// another console changes it meanwhile, to another value.
template <typename TRecord>
struct TFieldCase {
    // Has to equal the label in the dialog's field table byte for byte, accents included, since it
    // is the only link between a case and its field.
    std::string Label;
    std::function<void(TRecord&)> Mine;
    // Left empty for a Boolean, which has no second new value to offer; the settings test sorts
    // its cases by that.
    std::function<void(TRecord&)> Others;
};

// The rule over every field of Fields: a field changed here only is taken from the dialog, one
// changed elsewhere only is kept as the server has it, one changed on both sides is taken from
// the dialog and named as a conflict unless both made it the same; every other field is the
// server's. Cases must cover the table's fields, each once.
template <typename TRecord>
void CheckRule(const char* Dialog, const TRecord& Read, const std::vector<TKsMergedField<TRecord>>& Fields,
               const std::vector<TFieldCase<TRecord>>& Cases)
{
    // Comparing the two sets catches both a field without a case and a case naming no field. A set
    // drops repeats, so the same label given twice is not noticed here.
    std::set<std::string> labels;
    for (const TKsMergedField<TRecord>& field : Fields) {
        labels.insert(field.Label);
    }
    std::set<std::string> covered;
    for (const TFieldCase<TRecord>& c : Cases) {
        covered.insert(c.Label);
    }
    EXPECT_EQ(covered, labels) << Dialog;

    // Reads the field through the table's own accessor, so the comparison uses the same text form
    // as the merge. An unknown label is recorded as a failure and gives an empty string, letting
    // the run go on.
    const auto valueOf = [&](const std::string& Label, const TRecord& Record) {
        for (const TKsMergedField<TRecord>& field : Fields) {
            if (field.Label == Label) {
                return field.Value(Record);
            }
        }
        ADD_FAILURE() << Dialog << ": no field " << Label;
        return std::string();
    };
    // Shown is optional: a field without it is displayed as its raw value, while one such as the
    // password replaces it.
    const auto shownOf = [&](const std::string& Label, const std::string& Value) {
        for (const TKsMergedField<TRecord>& field : Fields) {
            if (field.Label == Label) {
                return field.Shown ? field.Shown(Value) : Value;
            }
        }
        return std::string();
    };
    // Guards against a Take that copies more than its own field: each field but the named one has
    // to equal the expected record.
    const auto othersExcept = [&](const std::string& Label, const TRecord& Record, const TRecord& Expected) {
        for (const TKsMergedField<TRecord>& field : Fields) {
            if (field.Label != Label) {
                EXPECT_EQ(field.Value(Record), field.Value(Expected)) << Dialog << ": " << field.Label;
            }
        }
    };

    for (const TFieldCase<TRecord>& c : Cases) {
        SCOPED_TRACE(std::string(Dialog) + ": " + c.Label);
        TRecord mine = Read;
        c.Mine(mine);
        TRecord others = Read;
        c.Others(others);
        // The case proves something only if the three values differ. If an edit happened to equal
        // the value read, the merge would see no change; if both edits were equal, no conflict
        // would arise. A failure here leaves this function, and the calling test goes on.
        ASSERT_NE(valueOf(c.Label, mine), valueOf(c.Label, Read));
        ASSERT_NE(valueOf(c.Label, others), valueOf(c.Label, Read));
        ASSERT_NE(valueOf(c.Label, others), valueOf(c.Label, mine));
        // Starts with a stale entry on purpose: the list has to be emptied by the merge itself, or
        // conflicts of an earlier save would show up in the next question.
        std::vector<TKsFieldConflict> conflicts{{"left over", "", ""}};

        // The arguments are the record as read, as edited here and as the server has it now.
        // Passing Read as the third says that nobody else changed anything.
        const TRecord onlyMine = MergeChangedFields(Read, mine, Read, Fields, conflicts);
        EXPECT_EQ(valueOf(c.Label, onlyMine), valueOf(c.Label, mine));
        EXPECT_TRUE(conflicts.empty());
        othersExcept(c.Label, onlyMine, Read);

        // The dialog's record is unchanged, so writing it back whole would undo the other
        // console's edit. The merge has to return the server's value, without a question.
        const TRecord onlyOthers = MergeChangedFields(Read, Read, others, Fields, conflicts);
        EXPECT_EQ(valueOf(c.Label, onlyOthers), valueOf(c.Label, others));
        EXPECT_TRUE(conflicts.empty());

        // The dialog's value is already in the merged record while the conflict is reported, so
        // the result is what to save if the user agrees to replace the other values.
        const TRecord both = MergeChangedFields(Read, mine, others, Fields, conflicts);
        EXPECT_EQ(valueOf(c.Label, both), valueOf(c.Label, mine));
        ASSERT_EQ(conflicts.size(), 1u);
        EXPECT_EQ(conflicts[0].Label, c.Label);
        // Both values, as the dialog shows them.
        EXPECT_EQ(conflicts[0].Theirs, shownOf(c.Label, valueOf(c.Label, others)));
        EXPECT_EQ(conflicts[0].Mine, shownOf(c.Label, valueOf(c.Label, mine)));
        // The expected record is now the server's and no longer the one read, as the fields
        // untouched here follow the server.
        othersExcept(c.Label, both, others);

        // The other value is what an earlier save of this dialog sent, given up: its own, no
        // question; this save's value goes over it.
        const TRecord overGivenUp = MergeChangedFields(Read, mine, others, Fields, conflicts, &others);
        // Same inputs as the conflict case but for the extra record, and the result is the same
        // too; only the conflict goes away.
        EXPECT_EQ(valueOf(c.Label, overGivenUp), valueOf(c.Label, mine));
        EXPECT_TRUE(conflicts.empty());

        // Both sides made the same change, so there is nothing to choose between.
        const TRecord same = MergeChangedFields(Read, mine, mine, Fields, conflicts);
        EXPECT_EQ(valueOf(c.Label, same), valueOf(c.Label, mine));
        EXPECT_TRUE(conflicts.empty());
    }
}

// The values only have to differ from the edits in the case tables below; the checker's
// preconditions fail if one is changed to match them.
TKsUserStruct ReadUser()
{
    TKsUserStruct user{};
    user.UserID = 7;
    CopyToCharArray(user.UserName, "jdupont");
    CopyToCharArray(user.UserFullName, "Jean Dupont");
    CopyToCharArray(user.PasswordHash, "digest");
    user.GroupID = 3;
    CopyToCharArray(user.GroupDomain, "compta");
    user.Rights = static_cast<int32_t>(BuildUserRights(TKsUserRightBoxes{}));
    user.VQSoft = 100;
    return user;
}

TEST(RecordMergeTest, EveryDialogFieldFollowsTheOneRule)
{
    // The group is one field of the dialog but two members of the record, its number and its name,
    // so each edit changes both together.
    const std::vector<TFieldCase<TKsUserStruct>> userCases = {
        {"Nom complet", [](TKsUserStruct& U) { CopyToCharArray(U.UserFullName, "Jean Dupont-\xE9t\xE9"); },
         [](TKsUserStruct& U) { CopyToCharArray(U.UserFullName, "J. Dupont"); }},
        {"Nom de connexion", [](TKsUserStruct& U) { CopyToCharArray(U.UserName, "jean"); },
         [](TKsUserStruct& U) { CopyToCharArray(U.UserName, "dupont"); }},
        {"Groupe d'appartenance",
         [](TKsUserStruct& U) {
             U.GroupID = 4;
             CopyToCharArray(U.GroupDomain, "ventes");
         },
         [](TKsUserStruct& U) {
             U.GroupID = 5;
             CopyToCharArray(U.GroupDomain, "achats");
         }},
    };
    // Fields with a case above go to the generic checker, and whatever is left is taken for a
    // right box. A new field of another kind thus lands among the boxes and breaks the count of
    // seven checked below.
    std::vector<TKsMergedField<TKsUserStruct>> userValued;
    std::vector<TKsMergedField<TKsUserStruct>> rightBoxes;
    for (const TKsMergedField<TKsUserStruct>& field : UserFields()) {
        const bool valued =
            std::any_of(userCases.begin(), userCases.end(), [&](const auto& c) { return c.Label == field.Label; });
        (valued ? userValued : rightBoxes).push_back(field);
    }
    CheckRule("user", ReadUser(), userValued, userCases);

    // The rights merge box by box, each named by its caption: a box changed here and another
    // changed elsewhere are both kept without a question; one box changed here and elsewhere
    // alike asks nothing either.
    ASSERT_EQ(rightBoxes.size(), 7u);
    // Flips one box without knowing its bit: the rights are inverted in a copy, then the box's own
    // Take brings over just its part. Record is passed by value, so the caller's record stays as
    // it was.
    const auto flipped = [](const TKsMergedField<TKsUserStruct>& Box, TKsUserStruct Record) {
        TKsUserStruct inverse = Record;
        inverse.Rights = ~Record.Rights;
        Box.Take(Record, inverse);
        return Record;
    };
    const TKsUserStruct userBase = ReadUser();
    for (const auto& mineBox : rightBoxes) {
        // Runs the 49 pairs, the 7 of a box with itself included. There both sides flip the same
        // box to the same state, so even that pair gives no conflict. Comparing the rights as one
        // number would report one for two different boxes.
        for (const auto& otherBox : rightBoxes) {
            SCOPED_TRACE(mineBox.Label + " / " + otherBox.Label);
            const TKsUserStruct mine = flipped(mineBox, userBase);
            const TKsUserStruct others = flipped(otherBox, userBase);
            std::vector<TKsFieldConflict> conflicts{{"left over", "", ""}};
            const TKsUserStruct merged = MergeChangedFields(userBase, mine, others, UserFields(), conflicts);
            EXPECT_TRUE(conflicts.empty());
            EXPECT_EQ(mineBox.Value(merged), mineBox.Value(mine));
            EXPECT_EQ(otherBox.Value(merged), otherBox.Value(others));
            for (const auto& box : rightBoxes) {
                if (box.Label != mineBox.Label && box.Label != otherBox.Label) {
                    EXPECT_EQ(box.Value(merged), box.Value(userBase)) << box.Label;
                }
            }
        }
    }

    TKsServerSettings read;
    read.MailSettings.MailSMTP = "smtp.exemple.fr";
    read.NetworkInfos.Name = "Bureau";
    // Part picks a section of the settings and Field a member inside it, so S.*Part.*Field reads
    // as (S.*Part).*Field. The edits capture by copy, since they run long after the lambda has
    // returned. The label is left empty and filled in from the table below.
    const auto text = [](auto TKsServerSettings::*Part, auto Field, std::string Mine, std::string Others) {
        return TFieldCase<TKsServerSettings>{
            "", [=](TKsServerSettings& S) { S.*Part.*Field = Mine; },
            [=](TKsServerSettings& S) { S.*Part.*Field = Others; }};
    };
    const auto number = [](auto TKsServerSettings::*Part, auto Field, int32_t Mine, int32_t Others) {
        return TFieldCase<TKsServerSettings>{
            "", [=](TKsServerSettings& S) { S.*Part.*Field = Mine; },
            [=](TKsServerSettings& S) { S.*Part.*Field = Others; }};
    };
    // A Boolean has one other value: the other console's change is the same one, so its
    // conflict case sets it as this dialog does and changes nothing else.
    const auto flag = [](auto TKsServerSettings::*Part, auto Field) {
        // Negates whatever the record holds instead of setting true, so the edit is a change
        // whatever the default.
        return TFieldCase<TKsServerSettings>{"", [=](TKsServerSettings& S) { S.*Part.*Field = !(S.*Part.*Field); },
                                             {}};
    };
    using S = TKsServerSettings;
    // The two values of an entry have to differ from each other and from the value in the record
    // read, be it the default or one set above. Labels are Latin-1, with a letter that could pass
    // for a hex digit written as an escape of its own.
    std::vector<std::pair<std::string, TFieldCase<S>>> settingCases = {
        {"Port serveur", number(&S::SystemSettings, &TKsSystemSettings::ListenPort, 2985, 3985)},
        {"Interface d'\xE9\x63oute", text(&S::SystemSettings, &TKsSystemSettings::ListenIP, "10.0.0.2", "10.0.0.3")},
        {"Historique des \xE9v\xE8nements", number(&S::SystemSettings, &TKsSystemSettings::KeepEventsDuration, 24, 6)},
        {"Niveau de log", number(&S::LogSettings, &TKsLogSettings::LogLevel, 3, 4)},
        {"Serveur SMTP sortant", text(&S::MailSettings, &TKsMailConfigSettings::MailSMTP, "a.fr", "b.fr")},
        {"Port SMTP", number(&S::MailSettings, &TKsMailConfigSettings::MailSMTPPort, 587, 465)},
        {"Authentification SMTP", flag(&S::MailSettings, &TKsMailConfigSettings::MailNeedAuthentication)},
        {"Utilisateur SMTP", text(&S::MailSettings, &TKsMailConfigSettings::MailSMTPUser, "moi", "lui")},
        {"Mot de passe SMTP", text(&S::MailSettings, &TKsMailConfigSettings::MailSMTPPasswd, "p1", "p2")},
        {"Sujet des rapports",
         text(&S::ReportsMailSendingSettings, &TKsReportsMailSendingSettings::Subject, "Rapport", "Bilan")},
        {"Adresse des rapports",
         text(&S::ReportsMailSendingSettings, &TKsReportsMailSendingSettings::FromAddr, "a@x.fr", "b@x.fr")},
        {"Rapports en erreur seulement",
         flag(&S::ReportsMailSendingSettings, &TKsReportsMailSendingSettings::OnlyWithErrors)},
        {"Envoi des rapports", number(&S::ReportsMailSendingSettings, &TKsReportsMailSendingSettings::Method, 1, 2)},
        {"Nom du r\xE9seau", text(&S::NetworkInfos, &TKsNetworkInfos::Name, "Si\xE8ge", "Annexe")},
        {"H\xE9\x62\x65rgeur", text(&S::NetworkInfos, &TKsNetworkInfos::HostedBy, "Nous", "Eux")},
        {"Nom de l'administrateur", text(&S::NetworkInfos, &TKsNetworkInfos::AdminName, "Anne", "Paul")},
        {"Contact de l'administrateur", text(&S::NetworkInfos, &TKsNetworkInfos::AdminMail, "a@x.fr", "p@x.fr")},
        {"Rapports quotidiens", flag(&S::RSASettings, &TKsRemoteServerAlertsSettings::SendDailyLogs)},
        {"Alertes par e-mail", flag(&S::RSASettings, &TKsRemoteServerAlertsSettings::SendAlerts)},
        {"Exp\xE9\x64iteur des alertes",
         text(&S::RSASettings, &TKsRemoteServerAlertsSettings::MailAddrFrom, "de@x.fr", "from@x.fr")},
        {"Destinataires des alertes",
         text(&S::RSASettings, &TKsRemoteServerAlertsSettings::MailAddrTo, "a@x.fr", "b@x.fr")},
    };
    // A case without a second edit is a Boolean. Calling its empty function in the generic checker
    // would throw, so those cases are kept apart.
    std::vector<TFieldCase<S>> valued;
    std::vector<TFieldCase<S>> flags;
    for (auto& [label, c] : settingCases) {
        c.Label = label;
        (c.Others ? valued : flags).push_back(c);
    }
    std::vector<TKsMergedField<S>> valuedFields;
    for (const TKsMergedField<S>& field : ServerSettingsFields()) {
        // Only fields named by a Boolean case are taken out. A misspelt label there leaves its
        // field in this list, where the checker reports it as having no case.
        const bool isFlag = std::any_of(flags.begin(), flags.end(), [&](const auto& c) { return c.Label == field.Label; });
        if (!isFlag) {
            valuedFields.push_back(field);
        }
    }
    CheckRule("server configuration", read, valuedFields, valued);

    // Two-valued fields: changed here only, taken; elsewhere only, kept; both to the same
    // value, no conflict.
    for (const TFieldCase<S>& c : flags) {
        SCOPED_TRACE(c.Label);
        S mine = read;
        c.Mine(mine);
        std::vector<TKsFieldConflict> conflicts;
        // Whole records are compared, so each line checks at once that the flag has the right
        // value and that no other setting moved.
        EXPECT_EQ(MergeChangedFields(read, mine, read, ServerSettingsFields(), conflicts), mine);
        EXPECT_EQ(MergeChangedFields(read, read, mine, ServerSettingsFields(), conflicts), mine);
        EXPECT_EQ(MergeChangedFields(read, mine, mine, ServerSettingsFields(), conflicts), mine);
        EXPECT_TRUE(conflicts.empty());
    }
    EXPECT_EQ(flags.size(), 4u);

    // What the dialogs do not show is never sent from them: the server's value stays.
    S others = read;
    // Both sides change a value that is in no field table: 40 on the server and 2 here. The merge
    // starts from the server's record and copies only listed fields, so 40 stays.
    others.SystemSettings.MaxUsersConnected = 40;
    S mine = read;
    mine.SystemSettings.MaxUsersConnected = 2;
    std::vector<TKsFieldConflict> conflicts;
    EXPECT_EQ(MergeChangedFields(read, mine, others, ServerSettingsFields(), conflicts).SystemSettings.MaxUsersConnected,
              40);
    TKsUserStruct userRead = ReadUser();
    TKsUserStruct userMine = userRead;
    userMine.Rights |= 1 << 6; // a bit no box shows
    userMine.VQSoft = 5;
    TKsUserStruct userNow = userRead;
    userNow.VQSoft = 9;
    const TKsUserStruct merged = MergeChangedFields(userRead, userMine, userNow, UserFields(), conflicts);
    // The extra bit set in this dialog's record is dropped, as the rights are rebuilt box by box
    // over the server's value. The unary plus passes the macro a plain value instead of the
    // record's own member.
    EXPECT_EQ(+merged.Rights, +userRead.Rights);
    // The quota was 100 when read, became 5 here and 9 on the server. No field carries it, so 9 is
    // kept and no conflict is raised.
    EXPECT_EQ(+merged.VQSoft, 9);
    EXPECT_TRUE(conflicts.empty());
}

// The question names each field with the other console's value and this dialog's, a box by its
// state; a name in UTF-8 comes out whole with the console's words; a password is never shown.
TEST(RecordMergeTest, TheQuestionShowsBothValuesButNoPassword)
{
    // One line per conflict, ended by a carriage return and line feed, with the other console's
    // value before this dialog's. With no UTF-8 in the values, the sentence stays in Latin-1.
    EXPECT_EQ(ConflictQuestion({{"Description", "Leur texte", "Mon texte"}, {"Droit", BoxValueText(true), BoxValueText(false)}}),
              "Depuis l'ouverture de ce dialogue, un autre poste a modifi\xE9 :\r\n"
              "- \"Description\" : \"Leur texte\" (ce dialogue : \"Mon texte\")\r\n"
              "- \"Droit\" : \"coch\xE9\x65\" (ce dialogue : \"non coch\xE9\x65\")\r\n"
              "Remplacer ses valeurs par les v\xF4tres ? (Non : rien n'est enregistr\xE9.)");
    // One UTF-8 value turns the whole question to UTF-8, the fixed words included: the accent of
    // "modifié" now takes two bytes. Mixing the encodings would garble one of the two.
    EXPECT_EQ(ConflictQuestion({{"Nom complet", "Andr\xC3\xA9", "Andre"}}),
              "Depuis l'ouverture de ce dialogue, un autre poste a modifi\xC3\xA9 :\r\n"
              "- \"Nom complet\" : \"Andr\xC3\xA9\" (ce dialogue : \"Andre\")\r\n"
              "Remplacer ses valeurs par les v\xC3\xB4tres ? (Non : rien n'est enregistr\xC3\xA9.)");

    TKsServerSettings read;
    TKsServerSettings mine = read;
    mine.MailSettings.MailSMTPPasswd = "mon-secret";
    TKsServerSettings others = read;
    others.MailSettings.MailSMTPPasswd = "leur-secret";
    std::vector<TKsFieldConflict> conflicts;
    // The merged record is not needed here, only the conflicts the call fills in.
    MergeChangedFields(read, mine, others, ServerSettingsFields(), conflicts);
    ASSERT_EQ(conflicts.size(), 1u);
    const std::string question = ConflictQuestion(conflicts);
    // Both passwords contain "secret", so one search covers this dialog's value and the other
    // console's.
    EXPECT_EQ(question.find("secret"), std::string::npos) << question;
    // The conflict itself still has to be told: the field is named and its value replaced by a
    // fixed text.
    EXPECT_NE(question.find("\"Mot de passe SMTP\" : \"(non affich\xE9)\""), std::string::npos) << question;
}

} // namespace
