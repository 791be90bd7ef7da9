// Document types that the fax-service stand-in renders, told apart by the
// first bytes of the file, and the outside programs their renderers need.
#pragma once
#include <cstddef>
#include <string>

enum class DocType {
  Unknown,     // no renderer: the service refuses it (ERROR_INVALID_DATA)
  Pdf,         // Ghostscript
  PostScript,  // Ghostscript
  Tiff,        // our TIFF reader
  Png,         // our PNG reader
  Jpeg,        // libjpeg
  Text,        // drawn with our fonts
  Office,      // LibreOffice to PDF, then Ghostscript
};

// The type of the file at path by its first bytes; Unknown also when the
// file cannot be read or is empty. Text is a file whose first 64 KiB hold no
// NUL and no control byte but tab, line feed, form feed and carriage return.
DocType DocTypeOf(const char* path);
// The type of the bytes at data (the first bytes of a file, len of them).
DocType DocTypeOfBytes(const unsigned char* data, size_t len);
// The type's name for log lines ("pdf", "text" ...).
const char* DocTypeName(DocType type);
// The absolute path of the Ghostscript program, empty when it is missing.
std::string DocGhostscriptPath();
// The absolute path of LibreOffice's soffice program, empty when it is not
// installed.
std::string DocOfficePath();
// 1 when this system can render the type (a known type whose programs are
// installed), else 0.
int DocTypeRenderable(DocType type);
