// A private folder with one settings file in it, for the tests of the
// settings-file service on the host's files.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace tlv::test {

class ProfileFileFixture : public ::testing::Test {
 protected:
  explicit ProfileFileFixture(const char* file_name) : file_name_(file_name) {}
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("tlv-profile-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / file_name_).string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // The file's whole contents, written and read as bytes.
  void Put(const std::string& text) {
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    f << text;
  }
  std::string Text() const {
    std::ifstream f(path_, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  std::filesystem::path dir_;
  std::string path_;

 private:
  const char* file_name_;
};

}  // namespace tlv::test
