// The naming rule that turns the record's names into database names: words split
// at capitals (initialisms such as ID, URL, HTTP kept whole), lower case, joined
// with "_"; table names in the English plural.
#pragma once

#include <string>
#include <string_view>

namespace model {

// "ImageURL" -> "image_url", "EMail" -> "e_mail", "HTTPServer" -> "http_server".
std::string columnName(std::string_view fieldName);

// The record name converted and put in the plural: "Ansprechpartner" -> "ansprechpartners".
std::string tableName(std::string_view recordName);

// "uni_<table>_<column>" and "idx_<table>_<column>".
std::string uniqueConstraintName(std::string_view table, std::string_view column);
std::string indexName(std::string_view table, std::string_view column);

}  // namespace model
