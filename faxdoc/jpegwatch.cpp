#include "jpegwatch.h"

#include <jerror.h>

#include <cstdlib>
#include <cstring>

#include "log.h"

namespace {

void Fail(j_common_ptr info) {
  auto* watch = reinterpret_cast<JpegWatch*>(info->err);
  info->err->format_message(info, watch->failure);
  longjmp(watch->jump, 1);
}

void Emit(j_common_ptr info, int level) {
  auto* watch = reinterpret_cast<JpegWatch*>(info->err);
  const int code = info->err->msg_code;
  if (level > 0) {
    // Trace messages: only which components a scan carries is wanted.
    if (code == JTRC_SOS_COMPONENT) {
      const int id = info->err->msg_parm.i[0] & 0xFF;
      watch->scanned[id / 8] = uint8_t(watch->scanned[id / 8] | 1 << (id % 8));
    }
    return;
  }
  if (level < 0) ++info->err->num_warnings;
  switch (code) {
    // Coded data that break off or cannot be decoded: libjpeg puts zeros
    // (grey) in their place.
    case JWRN_HIT_MARKER:
    case JWRN_HUFF_BAD_CODE:
    case JWRN_ARITH_BAD_CODE:
    case JWRN_MUST_RESYNC:
    case JWRN_BOGUS_PROGRESSION:
      if (!watch->lost[0]) info->err->format_message(info, watch->lost);
      return;
    // The data end before the end marker: harmless when nothing was still
    // to come (JpegWatchFinish tells). Arithmetic-coded data that break off
    // are filled in without a word, so where the data ended tells too.
    case JWRN_JPEG_EOF:
      if (info->is_decompressor) {
        const auto* d = reinterpret_cast<j_decompress_ptr>(info);
        if (!watch->ended && d->total_iMCU_rows > 0 && d->input_iMCU_row + 1 < d->total_iMCU_rows)
          watch->endedEarly = true;
      }
      watch->ended = true;
      break;
    default: break;
  }
  if (level < 0 && watch->kept++ == 0) info->err->format_message(info, watch->firstKept);
}

// After a multi-scan picture's data ended early: whether every scan had
// come. A progressive picture has every coefficient of every component
// refined to its last bit; a sequential one has had a scan of every
// component.
bool ScansWhole(const JpegWatch* watch, j_decompress_ptr info) {
  for (int c = 0; c < info->num_components; ++c) {
    if (info->progressive_mode) {
      if (!info->coef_bits) return false;
      for (int k = 0; k < DCTSIZE2; ++k)
        if (info->coef_bits[c][k] != 0) return false;
    } else {
      const int id = info->comp_info[c].component_id & 0xFF;
      if (!(watch->scanned[id / 8] & 1 << (id % 8))) return false;
    }
  }
  return true;
}

}  // namespace

jpeg_error_mgr* JpegWatchBegin(JpegWatch* watch, const char* name) {
  jpeg_std_error(&watch->mgr);
  watch->mgr.error_exit = Fail;
  watch->mgr.emit_message = Emit;
  watch->name = name ? name : "";
  return &watch->mgr;
}

bool JpegWatchFinish(JpegWatch* watch, j_decompress_ptr info) {
  if (!watch->lost[0] && info->output_scanline < info->output_height)
    snprintf(watch->lost, sizeof watch->lost, "the data give %u of %u rows", info->output_scanline,
             info->output_height);
  // (the coefficients' state is gone once the decompression is finished)
  if (!watch->lost[0] && watch->ended && jpeg_has_multiple_scans(info) && !ScansWhole(watch, info))
    snprintf(watch->lost, sizeof watch->lost, "the data end before the last scan of the picture");
  // A picture of one scan whose data ended before its last row of blocks
  // (rows that libjpeg filled in, as it does for arithmetic-coded data).
  if (!watch->lost[0] && watch->endedEarly && !jpeg_has_multiple_scans(info))
    snprintf(watch->lost, sizeof watch->lost, "the data end before the last row of the picture");
  if (watch->lost[0]) return false;
  // Reads on to the end marker: a warning there counts as well.
  jpeg_finish_decompress(info);
  if (watch->lost[0]) return false;
  if (watch->kept > 0)
    Log("JPEG warning, no data are lost, the picture is kept: %s%s (%s)", watch->firstKept,
        watch->kept > 1 ? ", and more" : "", watch->name);
  return true;
}

int JpegStreamWhole(const uint8_t* tables, size_t tablesLen, const uint8_t* data, size_t len, const char* name,
                    char* reason, size_t reasonLen) {
  if (reason && reasonLen) reason[0] = 0;
  if (!data || len == 0) return -1;
  jpeg_decompress_struct info{};
  JpegWatch watch{};
  info.err = JpegWatchBegin(&watch, name);
  // (no object with a destructor lives across the jump)
  JSAMPLE* volatile row = nullptr;
  if (setjmp(watch.jump)) {
    if (reason && reasonLen) snprintf(reason, reasonLen, "%s", watch.failure);
    jpeg_destroy_decompress(&info);
    free(row);
    return -1;
  }
  jpeg_create_decompress(&info);
  if (tables && tablesLen) {
    jpeg_mem_src(&info, tables, static_cast<unsigned long>(tablesLen));
    jpeg_read_header(&info, FALSE);
  }
  jpeg_mem_src(&info, data, static_cast<unsigned long>(len));
  jpeg_read_header(&info, TRUE);
  // Every coded bit is decoded at any scale: an eighth costs least.
  info.scale_num = 1;
  info.scale_denom = 8;
  info.dct_method = JDCT_IFAST;
  info.do_fancy_upsampling = FALSE;
  jpeg_start_decompress(&info);
  row = static_cast<JSAMPLE*>(malloc(size_t(info.output_width) * size_t(info.output_components) + 1));
  if (!row) ERREXIT(&info, JERR_OUT_OF_MEMORY);
  while (info.output_scanline < info.output_height) {
    JSAMPROW rows[1] = {row};
    if (jpeg_read_scanlines(&info, rows, 1) != 1) break;
  }
  const bool whole = JpegWatchFinish(&watch, &info);
  if (!whole && reason && reasonLen) snprintf(reason, reasonLen, "%s", watch.lost);
  jpeg_destroy_decompress(&info);
  free(row);
  return whole ? 1 : 0;
}
