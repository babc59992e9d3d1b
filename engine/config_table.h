#pragma once
// The settings table `Config` of the task database: one text value per key.
// Keys and values are stored as given (bound, never joined into the SQL).
#include <string>

namespace rb {
class REALSQLDatabase;
}

namespace backup {

// The value of key: the d_val of its last row. A key without a row is added
// with defaultValue, which is then the result. When the table is missing it
// is created and the select runs again; any other failure gives "NIL".
// Every statement is committed, or rolled back before its error text is
// shown in a message box.
std::string GetConfig(rb::REALSQLDatabase& db, const std::string& key, const std::string& defaultValue);

// Stores value under key, adding the key first when it has no row.
void UpdateConfig(rb::REALSQLDatabase& db, const std::string& key, const std::string& value);

}  // namespace backup
