#pragma once

// Reading the ML-KEM known-answer files: hex, JSON, "name = hex" lines and
// the gzip-compressed modulus file.

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include <zlib.h>

#ifndef TOLVAR_MLKEM_TESTDATA
#error "TOLVAR_MLKEM_TESTDATA must name the folder of the ML-KEM known-answer files"
#endif

namespace tolvar::crypto::testing {

inline std::string testdataPath(const std::string& name) { return std::string(TOLVAR_MLKEM_TESTDATA) + "/" + name; }

inline std::vector<uint8_t> fromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::invalid_argument("not a hex digit");
  };
  if (hex.size() % 2 != 0) throw std::invalid_argument("odd hex length");
  std::vector<uint8_t> bytes(hex.size() / 2);
  for (size_t i = 0; i < bytes.size(); ++i) {
    bytes[i] = static_cast<uint8_t>(nibble(hex[2 * i]) << 4 | nibble(hex[2 * i + 1]));
  }
  return bytes;
}

template <typename Bytes>
std::string toHex(const Bytes& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : bytes) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

template <size_t N>
std::array<uint8_t, N> toArray(const std::vector<uint8_t>& bytes) {
  if (bytes.size() != N) throw std::invalid_argument("wrong length");
  std::array<uint8_t, N> out;
  std::copy(bytes.begin(), bytes.end(), out.begin());
  return out;
}

inline std::string readFile(const std::string& name) {
  std::ifstream in(testdataPath(name), std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + testdataPath(name));
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline nlohmann::json readJson(const std::string& name) { return nlohmann::json::parse(readFile(name)); }

// "name = hex" lines as a map (the CCTV single-vector files). A line may show
// a value twice, "name = {decimals} = hex": the hex after the last " = " counts.
// A name that occurs twice keeps its last value.
inline std::map<std::string, std::vector<uint8_t>> readNamedHex(const std::string& name) {
  std::map<std::string, std::vector<uint8_t>> values;
  std::istringstream lines(readFile(name));
  std::string line;
  while (std::getline(lines, line)) {
    const auto first = line.find(" = ");
    const auto value = line.substr(line.rfind(" = ") + 3);
    if (first != std::string::npos && !value.starts_with('{')) {  // some show decimals only
      values[line.substr(0, first)] = fromHex(value);
    }
  }
  return values;
}

// Every line of a gzip-compressed text file, without its newline.
inline std::vector<std::string> readGzipLines(const std::string& name) {
  gzFile file = gzopen(testdataPath(name).c_str(), "rb");
  if (file == nullptr) throw std::runtime_error("cannot open " + testdataPath(name));
  std::vector<std::string> lines;
  std::string current;
  char buffer[4096];
  while (gzgets(file, buffer, sizeof buffer) != nullptr) {
    current += buffer;
    if (!current.empty() && current.back() == '\n') {
      current.pop_back();
      lines.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) lines.push_back(std::move(current));
  gzclose(file);
  return lines;
}

}  // namespace tolvar::crypto::testing
