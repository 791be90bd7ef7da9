// The product version the fax library writes into the files it makes, as
// their producing software.
#pragma once

#define KOVA_FAXDOC_VERSION "3.0.24"
#define KOVA_FAXDOC_BUILD "32"

// The Software field of TIFF and PNG pages: "KOVARX 3.0.24-32".
inline constexpr char kPageSoftware[] = "KOVARX " KOVA_FAXDOC_VERSION "-" KOVA_FAXDOC_BUILD;
// The /Producer of a PDF: "KOVA Dialog Manager 3.0.24.32".
inline constexpr char kPdfProducer[] = "KOVA Dialog Manager " KOVA_FAXDOC_VERSION "." KOVA_FAXDOC_BUILD;
