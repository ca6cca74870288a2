#pragma once
// Splitting a DDL or data script into the statements that are run one by one.

#include <string>
#include <vector>

// Statements end at the terminator (";" at first), outside quoted text and comments. A line
// "SET TERM <new> <old>" changes the terminator (for the bodies of triggers and procedures)
// and is not itself a statement. Statements are returned without their terminator, trimmed;
// empty ones and those holding only comments are dropped.
std::vector<std::string> SplitSqlScript(const std::string& Script);
