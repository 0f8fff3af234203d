// The private directory that holds temporary copies of the images, removed on every exit.
#pragma once

#include <string>
#include <vector>

class TempCopies {
  public:
    // Makes a fresh directory of our own inside `parent`; from then on stop signals end the run
    // through the exit handlers.
    void create(const std::string& parent);
    // Path for the copy of record `index`: one name per record, never an existing file.
    std::string pathFor(size_t index, const std::string& file) const;
    void added(const std::string& path) { copies_.push_back(path); }
    // Deletes copies and directory; `strict` ends the program on an unexpected failure.
    void removeAll(bool strict);

  private:
    std::string directory_;
    std::vector<std::string> copies_;
};

extern TempCopies tempCopies;
