#pragma once
// Another process's exclusive lock on byte 128 of a log's index (SQLite's mark of a process
// that sets the index up): SQLite tries it on its own for about ten seconds, without a busy
// handler and without hearing an interrupt, so a start looks for it first and waits where
// it hears the stop.
#include <filesystem>

namespace qdrm::recorderdb {

// True while another process holds byte 128 of the index at `index` exclusively. Opens and
// closes the index: it must be called only while no connection of this process holds the
// index open, as the close lets go of every lock this process holds on it.
bool IndexSetUpByAnother(const std::filesystem::path& index);

}  // namespace qdrm::recorderdb
