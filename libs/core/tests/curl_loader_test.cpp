// libcurl is loaded when the first request is made, not when the program starts, and its calls reach it unchanged.
#include <curl/curl.h>

#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace {

bool curl_is_loaded() {
    std::ifstream maps("/proc/self/maps");
    const std::string text{std::istreambuf_iterator<char>(maps), {}};
    return text.find("libcurl") != std::string::npos;
}

std::size_t keep(char* data, std::size_t size, std::size_t count, void* out) {
    static_cast<std::string*>(out)->append(data, size * count);
    return size * count;
}

}  // namespace

TEST(CurlLoader, TheLibraryIsLoadedByTheFirstCallAndTakesEveryKindOfOption) {
    ASSERT_FALSE(curl_is_loaded());
    ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
    EXPECT_TRUE(curl_is_loaded());

    CURL* easy = curl_easy_init();
    ASSERT_NE(easy, nullptr);
    // A file read through libcurl: a string, a long, a callback with its data, and a 64-bit size.
    const std::string text = "a file read through libcurl";
    const std::string path = ::testing::TempDir() + "curl_loader_test.txt";
    std::ofstream(path) << text;
    std::string got;
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_URL, ("file://" + path).c_str()), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &keep), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_WRITEDATA, &got), CURLE_OK);
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_MAXFILESIZE_LARGE, curl_off_t{1000}), CURLE_OK);
    ASSERT_EQ(curl_easy_perform(easy), CURLE_OK);
    EXPECT_EQ(got, text);
    curl_off_t size = 0;
    EXPECT_EQ(curl_easy_getinfo(easy, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
    EXPECT_EQ(size, static_cast<curl_off_t>(text.size()));

    // Resuming part-way: the option's 64-bit value arrives whole.
    got.clear();
    EXPECT_EQ(curl_easy_setopt(easy, CURLOPT_RESUME_FROM_LARGE, curl_off_t{7}), CURLE_OK);
    ASSERT_EQ(curl_easy_perform(easy), CURLE_OK);
    EXPECT_EQ(got, text.substr(7));
    EXPECT_STREQ(curl_easy_strerror(CURLE_FILESIZE_EXCEEDED), "Maximum file size exceeded");
    curl_easy_cleanup(easy);
    std::remove(path.c_str());
}
