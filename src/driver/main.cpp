/*
 * Turns the command line into a null-terminated argument array, backed by strings that live until
 * run returns, and starts the run.
 */
#include "driver/run.h"
#include "platform/platform.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    const std::vector<std::string> words = hashsift::platform::command_line_words(argc, argv);
    std::vector<const char*> word_pointers;
    for (const std::string& word : words) word_pointers.push_back(word.c_str());
    word_pointers.push_back(nullptr);
    hashsift::run(static_cast<int>(words.size()), word_pointers.data());
}
