// Appends every raw frame or record to a log file, rotated by size into PATH-TIMESTAMP files of
// which the newest are kept.
#pragma once

#include <cstdint>
#include <string>

#include "target.h"

namespace vxg {

class filetarget : public target {
  public:
    // Rotations within one second get this many numbered names after the plain one.
    static constexpr int kMaxSameSecondRotations = 99;

    filetarget(const std::string& path, const std::string& max_size, const std::string& keep,
               const std::string& unused);

    // Rotates first when the file has grown past the maximum size.
    void update(message* msg) override;

    // True for the name of a rotated file of this target: its path, "-", then digits and "T".
    bool is_rotated(const std::string& candidate) const;

  private:
    void open_file();
    void rotate();
    void prune();

    std::string path_;
    int32_t max_size_ = 0;
    int32_t keep_ = 0;
};

}  // namespace vxg
