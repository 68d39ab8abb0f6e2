// A dialog service whose dialogs are all cancelled at once, for main-window tests that open none.
#pragma once

#include "app/dialogs/dialogs.h"

namespace arvolin::test {

class NoDialogs : public DialogService {
public:
    std::string open_file_dialog(const std::string&, const FileFilterList&) override { return {}; }
    std::vector<std::string> open_files_dialog(const std::string&, const FileFilterList&) override { return {}; }
    std::string save_file_dialog(const std::string&, const FileFilterList&, const std::string&) override {
        return {};
    }
    std::optional<int> choose_polyphony_value(int) override { return std::nullopt; }
};

}  // namespace arvolin::test
