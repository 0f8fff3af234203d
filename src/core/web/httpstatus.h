// Reason phrases and descriptions of HTTP status codes, and the HTML page that shows them.
#pragma once

#include <string>

// Writes the code's reason phrase, and its description where one is known; an unknown code
// reads "CODE Error" with "No error description available.".
void http_status_text(int code, std::string& phrase, std::string& description);

// The body of the server's error pages.
std::string http_error_page(const std::string& phrase, const std::string& description);
