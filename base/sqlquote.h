// Quoting of values that go between single quotes in SQL statements.
#pragma once
#include <string>
#include <string_view>

// The value with every ' doubled, ready to stand between single quotes.
std::string SqlQuote(std::string_view value);
