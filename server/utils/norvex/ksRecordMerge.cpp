#include "ksRecordMerge.h"

#include "ksConsoleUtils.h"
#include "ksDialogs.h"

std::string ConflictQuestion(const std::vector<std::string>& Labels)
{
    std::string fields;
    for (const std::string& label : Labels) {
        fields += (fields.empty() ? "\"" : ", \"") + label + "\"";
    }
    return "Depuis l'ouverture de ce dialogue, un autre poste a modifi\xE9 : " + fields +
           ".\r\nRemplacer ses valeurs par les v\xF4tres ? (Non : rien n'est enregistr\xE9.)";
}

bool ConfirmOverwrite(QWidget* Parent, const std::vector<std::string>& Labels)
{
    return Labels.empty() ||
           KsDialogs().MessageBox(Parent, TKsMessageKind::Warning, TKsMessageButtons::YesNo, GetApplicationTitle(),
                                  ConflictQuestion(Labels)) == TKsMessageAnswer::Yes;
}
