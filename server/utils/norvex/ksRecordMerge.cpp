/*
 * Words the question about fields two consoles changed differently, and turns the administrator's
 * answer into a go-ahead for the save.
 */
#include "ksRecordMerge.h"

#include "ksConsoleUtils.h"
#include "ksConsoleWording.h"
#include "ksDialogs.h"

std::string BoxValueText(bool Checked)
{
    // The last e is written \x65 because a plain e after \xE9 would be read as another hex digit.
    return Checked ? "coch\xE9\x65" : "non coch\xE9\x65";
}

std::string ConflictQuestion(const std::vector<TKsFieldConflict>& Conflicts)
{
    std::string text = "Depuis l'ouverture de ce dialogue, un autre poste a modifi\xE9 :";
    for (const TKsFieldConflict& conflict : Conflicts) {
        // Each line on its own: a value may be a UTF-8 name, which FormatShown joins to the
        // console's Latin-1 words.
        text = FormatShown("%s\r\n- \"%s\" : \"%s\" (ce dialogue : \"%s\")", text, conflict.Label, conflict.Theirs,
                           conflict.Mine);
    }
    return FormatShown("%s\r\nRemplacer ses valeurs par les v\xF4tres ? (Non : rien n'est enregistr\xE9.)", text);
}

bool ConfirmOverwrite(QWidget* Parent, const std::vector<TKsFieldConflict>& Conflicts)
{
    // Without conflicts the || stops before the box, so nothing is asked; any answer but Yes
    // refuses.
    return Conflicts.empty() ||
           KsDialogs().MessageBox(Parent, TKsMessageKind::Warning, TKsMessageButtons::YesNo, GetApplicationTitle(),
                                  ConflictQuestion(Conflicts)) == TKsMessageAnswer::Yes;
}
