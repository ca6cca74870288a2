#include "ksConsoleProgram.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPushButton>
#include <QTranslator>

#include "ksQtTestSupport.h"

namespace {

class ConsoleProgramTest : public TKsQtTest {};

// The standard buttons beside the console's French texts are French too, once Qt's own
// translation is installed, as the program start does.
TEST_F(ConsoleProgramTest, QtsStandardButtonsSpeakFrench)
{
    QTranslator* translator = InstallQtFrenchTranslation();
    ASSERT_NE(translator, nullptr) << "qtbase_fr.qm is missing: install qt6-translations-l10n (scripts/setup)";
    struct Case {
        QMessageBox::StandardButton Button;
        const char* Text;
    };
    const Case cases[] = {{QMessageBox::Yes, "&Oui"}, {QMessageBox::No, "&Non"}, {QMessageBox::Cancel, "Annuler"}};
    QMessageBox box(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("q"),
                    QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel);
    for (const Case& test : cases) {
        SCOPED_TRACE(test.Text);
        ASSERT_NE(box.button(test.Button), nullptr);
        EXPECT_EQ(box.button(test.Button)->text().toStdString(), test.Text);
    }
    // The input box's buttons come from a button box.
    QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text().toStdString(), "Annuler");

    // Other tests see Qt's own texts again.
    QCoreApplication::removeTranslator(translator);
    delete translator;
    QMessageBox english(QMessageBox::Question, QStringLiteral("t"), QStringLiteral("q"), QMessageBox::No);
    EXPECT_EQ(english.button(QMessageBox::No)->text().toStdString(), "&No");
}

} // namespace
