// The file the tool's steps pass the EEPROM data through: the -o file ("-": standard output,
// which cannot be read back) or an anonymous temporary file.
#pragma once

#include <optional>
#include <string>

class DataFile {
  public:
    DataFile() = default;
    ~DataFile();
    DataFile(const DataFile&) = delete;
    DataFile& operator=(const DataFile&) = delete;

    // Prints the failure on standard error.
    bool open(const std::string& outputPath);

    // The whole content from its start; nothing for standard output or a read error.
    std::optional<std::string> content() const;
    bool replace(const std::string& data);
    bool append(const std::string& data);
    // Pads with 0xFF bytes up to `size`.
    bool padTo(size_t size);
    bool writeAt(size_t offset, const std::string& data);

  private:
    bool writeAll(const std::string& data);

    int fd_ = -1;
    bool standardOutput_ = false;
};
