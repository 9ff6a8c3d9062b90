// Follows the members of a top-level JSON object while a SAX parse reads it,
// so a reader can keep what it needs even where the whole text would not parse.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace zq {

class TopMembers : public nlohmann::json_sax<nlohmann::json> {
 public:
  bool null() override { return value(); }
  bool boolean(bool) override { return value(); }
  bool number_integer(number_integer_t) override { return value(); }
  bool number_unsigned(number_unsigned_t n) override {
    if (atTop()) onNumber(key_, n);
    return value();
  }
  bool number_float(number_float_t, const string_t&) override { return value(); }
  bool string(string_t& text) override {
    if (atTop()) onString(key_, text);
    return value();
  }
  bool binary(binary_t&) override { return value(); }
  bool start_object(std::size_t) override {
    if (depth_ == 0) topIsObject_ = true;
    ++depth_;
    key_.clear();
    return true;
  }
  bool key(string_t& name) override {
    if (depth_ == 1) {
      key_ = name;
      onKey(name);
    }
    return true;
  }
  bool end_object() override {
    --depth_;
    return value();
  }
  bool start_array(std::size_t) override {
    ++depth_;
    key_.clear();
    return true;
  }
  bool end_array() override {
    --depth_;
    return value();
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    parseMessage_ = e.what();
    return false;
  }

  bool topIsObject() const { return topIsObject_; }
  // The parser's message when it stopped, else empty.
  const std::string& parseMessage() const { return parseMessage_; }

 protected:
  virtual void onKey(const std::string&) {}
  virtual void onNumber(const std::string& /*key*/, std::uint64_t) {}
  virtual void onString(const std::string& /*key*/, const std::string&) {}

 private:
  bool atTop() const { return depth_ == 1 && topIsObject_; }
  // A member's value is over: the next one needs its own key.
  bool value() {
    if (depth_ == 1) key_.clear();
    return true;
  }
  int depth_ = 0;
  bool topIsObject_ = false;
  std::string key_;
  std::string parseMessage_;
};

}  // namespace zq
