#include "ksStatementPlan.h"

#include "ksFbRef.h"
#include "ksSqlParams.h"
#include "ksText.h"

using namespace Firebird;

std::string StatementPlan(TKsFbDatabase& Database, const std::string& Text)
{
    const std::string sql = ParseNamedParams(Text).Sql;
    TKsFbRef<IStatus> statusRef(Database.Master()->getStatus());
    ThrowStatusWrapper status(statusRef.Get());
    try {
        // Both references are given back at the end, which frees the statement and rolls back
        // the transaction that nothing wrote in.
        TKsFbRef<ITransaction> transaction(Database.Attachment()->startTransaction(&status, 0, nullptr));
        TKsFbRef<IStatement> statement(Database.Attachment()->prepare(
            &status, transaction.Get(), 0, sql.c_str(), static_cast<unsigned>(Database.SQLDialect), 0));
        const char* plan = statement->getPlan(&status, false);
        return plan != nullptr ? Trim(plan) : std::string();
    } catch (const FbException& e) {
        Database.RaiseStatus(Format("Cannot read the plan of \"%s\"", Text), e.getStatus());
    }
}
