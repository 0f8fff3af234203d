/*
 * Runs a table of status codes through http_status_text and compares the phrase and description it
 * leaves in the caller's two strings.
 */
#include "web/httpstatus.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(HttpStatusText, PhrasesAndDescriptions) {
    struct Case {
        int code;
        std::string phrase, description;  // "kept": the caller's description stays
    };
    const Case cases[] = {
        {100, "Continue", "kept"},
        {200, "OK", "kept"},
        {204, "No content", "kept"},
        {301, "Moved", "The resource has moved."},
        {400, "Bad Request", "The server could not decipher your request."},
        {403, "Forbidden", "You do not have the right permissions to view this resource."},
        {404, "Not Found", "The resource could not be found."},
        {405, "Method not allowed", "This request method is not supported for this resource."},
        {500, "Internal Server Error", "There is something wrong with the server."},
        {511, "Network Authentication Required", "I'm a captive portal!"},
        {299, "299 Error", "No error description available."},
        {-1, "-1 Error", "No error description available."},
    };
    for (const Case& c : cases) {
        // Both strings start with a marker, so the result shows what the call wrote. "x" has to
        // give way for all codes in the table, even -1, which yields "-1 Error". "kept" survives
        // for 100, 200 and 204 and is replaced in the other rows.
        std::string phrase = "x", description = "kept";
        http_status_text(c.code, phrase, description);
        EXPECT_EQ(phrase, c.phrase) << c.code;
        EXPECT_EQ(description, c.description) << c.code;
    }
}

}  // namespace
