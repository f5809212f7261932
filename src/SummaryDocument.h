// The summary document: the format of its four records, each set down in this module alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "OutputStream.h"

/// Writes the header: two empty lines, "### Files in " and \a folderText, one empty line.
void WriteHeader(OutputStream& output, std::string_view folderText);

/// Writes "\t<entryNumber>.\t<display name of entryName>:\n".
void WriteEntryHeading(OutputStream& output, std::int32_t entryNumber, std::string_view entryName);

/// Starts a body line built in place in \a sink (the output, or lines copied ahead): returns where
/// its text goes, with room for \a textRoom bytes, at most 2 KiB. It counts once EndBlockLine()
/// ends it.
template <typename Sink>
inline char* BeginBlockLine(Sink& sink, std::size_t textRoom) {
  char* const line = sink.Reserve(textRoom + 2);
  line[0] = '\t';
  return line + 1;
}

/// Ends the body line begun by BeginBlockLine(), whose text runs up to \a textEnd.
template <typename Sink>
inline void EndBlockLine(Sink& sink, char* textEnd) {
  *textEnd = '\n';
  sink.Commit(textEnd + 1);
}

/// Writes one body line into \a sink: a tab, \a lineText and a line feed.
template <typename Sink>
inline void WriteBlockLine(Sink& sink, std::string_view lineText) {
  char* const text = BeginBlockLine(sink, lineText.size());
  std::memcpy(text, lineText.data(), lineText.size());
  EndBlockLine(sink, text + lineText.size());
}

/// Writes the entry end: two line feeds.
void WriteEntryEnd(OutputStream& output);

/// Returns \a entryName less its last four bytes, or whole when it is shorter than four bytes.
std::string_view MakeDisplayName(std::string_view entryName);
