/*
 * Builds a parentless dialog window with a title and close button.
 */
#include "ksModalPreActionForm.h"

TKsModalPreActionForm::TKsModalPreActionForm()
    : QDialog(nullptr, Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
}
