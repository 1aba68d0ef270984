/*
 * Checks how http::error_words turns an English error sentence into a code with named arguments,
 * and when it declines to. The table mixes sentences built by status_error with ones written out
 * in full, from the network, the transfer and the disk. Near misses stand beside the shapes they
 * resemble, so a pattern that becomes too loose fails as surely as one that becomes too strict.
 * The wording of the sentences acts as an interface here: rewording one at its source without the
 * parser loses the code.
 */
#include "core/http/error_words.hpp"
#include "core/http/source.hpp"

#include <gtest/gtest.h>

#include <string>

namespace http = zorv_core::http;

namespace {

using Args = std::vector<std::pair<std::string, std::string>>;

// A sentence has to match a known shape as a whole. "Transferred a partial file" counts alone or
// followed by a colon and details, but "Transferred a partial filesystem" does not, though it
// begins the same way. "HTTP 4040" is likewise refused, where 404 is read as a status.
TEST(ErrorWords, theSentencesOfAFailedRequestGiveTheirCodeAndArguments)
{
    struct Row {
        std::string text;
        // Empty means the sentence was not recognised and stays as it is. That differs from words
        // with an empty argument, such as the reason of status 299, which has a code but no phrase
        // to give.
        std::optional<http::ErrorWords> words;
    };
    // Milliseconds become whole seconds rounded up: 30000 gives "30" and 1500 gives "2". For disk
    // errors the number in "(os error N)" picks the last two arguments: 28 gives "noSpace" and
    // "ENOSPC", 5 gives "EIO" with no reason, and 12345, which has no name, gives its own digits.
    // With no number, or one as large as 99999999999, both are empty but the code and the error
    // text remain. The numbers follow Linux, where 122 is EDQUOT.
    Row const rows[] = {
        {zorv_core::http_source::status_error(404),
         http::ErrorWords{"httpStatus", Args{{"status", "404"}, {"reason", "Not Found"}}}},
        {zorv_core::http_source::status_error(299),
         http::ErrorWords{"httpStatus", Args{{"status", "299"}, {"reason", ""}}}},
        {"Connection refused (127.0.0.1 port 9)",
         http::ErrorWords{"connectionRefused", Args{{"host", "127.0.0.1"}, {"port", "9"}}}},
        {"No route to host (files.example port 443)",
         http::ErrorWords{"hostUnreachable", Args{{"host", "files.example"}, {"port", "443"}}}},
        {"Connection timed out ([::1] port 8080)",
         http::ErrorWords{"connectionTimedOut", Args{{"host", "[::1]"}, {"port", "8080"}}}},
        {"Couldn't resolve host name: Could not resolve host: files.example",
         http::ErrorWords{"hostNotFound", Args{{"host", "files.example"}}}},
        {"no data received for 30000 ms", http::ErrorWords{"noData", Args{{"seconds", "30"}}}},
        {"no data received for 1500 ms", http::ErrorWords{"noData", Args{{"seconds", "2"}}}},
        // libcurl's summaries of a broken transfer, alone or with its details, and the transfer's own.
        {"Transferred a partial file: transfer closed with 14973710 bytes remaining to read",
         http::ErrorWords{"partialFile", {}}},
        {"the server closed the connection early", http::ErrorWords{"partialFile", {}}},
        {"Failure when receiving data from the peer", http::ErrorWords{"receiveFailed", {}}},
        {"Timeout was reached: Operation timed out after 30001 milliseconds with 0 bytes received",
         http::ErrorWords{"timedOut", {}}},
        {"the server did not answer (timeout)", http::ErrorWords{"timedOut", {}}},
        {"SSL peer certificate or SSH remote key was not OK: SSL certificate problem: self-signed certificate",
         http::ErrorWords{"badCertificate", {}}},
        {"Transferred a partial filesystem", std::nullopt},
        // The disk's.
        {"not enough disk space: 700 MB needed and 16 MB kept free, 12 MB free",
         http::ErrorWords{"diskFull", Args{{"needed", "700"}, {"margin", "16"}, {"free", "12"}}}},
        {"not enough disk space: 700 MB needed and lots kept free", std::nullopt},
        // The system's reason with what it means and the name of its number, for a window to word.
        {"cannot write to disk: No space left on device (os error 28)",
         http::ErrorWords{
             "diskWrite",
             Args{{"error", "No space left on device (os error 28)"}, {"reason", "noSpace"}, {"system", "ENOSPC"}}}},
        {"cannot write the downloaded data to disk: Disk quota exceeded (os error 122)",
         http::ErrorWords{
             "diskWrite",
             Args{{"error", "Disk quota exceeded (os error 122)"}, {"reason", "quota"}, {"system", "EDQUOT"}}}},
        {"cannot write to disk: Input/output error (os error 5)",
         http::ErrorWords{"diskWrite",
                          Args{{"error", "Input/output error (os error 5)"}, {"reason", ""}, {"system", "EIO"}}}},
        {"cannot write to disk: No space left on device",
         http::ErrorWords{"diskWrite", Args{{"error", "No space left on device"}, {"reason", ""}, {"system", ""}}}},
        // Found by fuzzing: a number written with many leading zeros is said without them.
        {"cannot write to disk: odd (os error 0000000000000000000000000000012345)",
         http::ErrorWords{"diskWrite", Args{{"error", "odd (os error 0000000000000000000000000000012345)"},
                                            {"reason", ""},
                                            {"system", "12345"}}}},
        {"cannot write to disk: odd (os error 99999999999)",
         http::ErrorWords{"diskWrite", Args{{"error", "odd (os error 99999999999)"}, {"reason", ""}, {"system", ""}}}},
        // A path that holds ": " keeps it; the reason is what follows the last one.
        {"cannot create /home/u/a: b/f.bin.zorvpart: Read-only file system (os error 30)",
         http::ErrorWords{"diskCreate", Args{{"path", "/home/u/a: b/f.bin.zorvpart"},
                                             {"error", "Read-only file system (os error 30)"},
                                             {"reason", "readOnly"},
                                             {"system", "EROFS"}}}},
        {"cannot create /d/x.zorvpart: No such file or directory (os error 2)",
         http::ErrorWords{"diskCreate", Args{{"path", "/d/x.zorvpart"},
                                             {"error", "No such file or directory (os error 2)"},
                                             {"reason", "noSuchFolder"},
                                             {"system", "ENOENT"}}}},
        {"cannot create : x", std::nullopt},
        {"cannot create HTTP client: no proxy", std::nullopt},
        // Other shapes keep their English sentence.
        {"Connection refused: Failed to connect somewhere", std::nullopt},
        {"Connection refused (somewhere)", std::nullopt},
        {"HTTP 4040", std::nullopt},
        {"HTTP/2 stream error", std::nullopt},
        {"no data received for 99999999999 ms", std::nullopt},
        {"disk full", std::nullopt},
        {std::string(5000, 'H'), std::nullopt},
    };
    for (auto const& row : rows) {
        // Cut to 60 characters because the last row is 5000 letters long and would flood the
        // trace.
        SCOPED_TRACE(row.text.substr(0, 60));
        // Compares the code and the arguments in one go. Args is a vector of pairs, so the order
        // of the arguments matters as well as their names and values.
        EXPECT_EQ(http::error_words(row.text), row.words);
    }
}

}  // namespace
