// The message insert of quil_runtime.c, starting with the record placement
// test by which tree blocks are filled and compactions plan new blocks.

#include <string_view>

#include "core/emit/c_text_lines.h"
#include "emit/runtime/runtime_emitter.h"

namespace quillmark {
namespace {

constexpr std::string_view kFitsSignature =
    "static bool quil_tree_record_fits_after_(uint32_t after_offset, uint8_t type, uint16_t "
    "payload_len, uint8_t replica_count, uint32_t *out_after_offset)";

// The block cache's append answers full by the same rule for tree records;
// the two must agree, or a planned block would refuse its records.
constexpr std::string_view kFitsByteGranular = R"C({
    uint32_t need = (uint32_t)QUIL_RECORD_HEADER_BYTES + (uint32_t)payload_len + (uint32_t)QUIL_RECORD_CRC_BYTES;
    uint32_t reserve = 0U;
    (void)replica_count;
    if (type == QUIL_REC_LEAF_INSERT || type == QUIL_REC_LEAF_INSERT_OVF || type == QUIL_REC_LEAF_DELETE || type == QUIL_REC_INTERNAL_PIVOT)
    {
        /* Room for the commit marker that the commit appends. */
        reserve = QUIL_RECORD_OVERHEAD;
    }
    if (after_offset > QUIL_BLOCK_SIZE || need + reserve > QUIL_BLOCK_SIZE - after_offset)
    {
        return false;
    }
    if (out_after_offset != NULL)
    {
        *out_after_offset = after_offset + need;
    }
    return true;
}

)C";

constexpr std::string_view kFitsPageAware = R"C({
    const uint32_t page = (uint32_t)QUIL_PROGRAM_PAGE_SIZE;
    uint32_t need = (uint32_t)QUIL_RECORD_HEADER_BYTES + (uint32_t)payload_len + (uint32_t)QUIL_RECORD_CRC_BYTES;
    uint32_t start = after_offset;
    uint32_t end;
    uint32_t reserve_pages = 0U;
    if (type == QUIL_REC_LEAF_INSERT || type == QUIL_REC_LEAF_INSERT_OVF || type == QUIL_REC_LEAF_DELETE || type == QUIL_REC_INTERNAL_PIVOT)
    {
        /* A page for the commit marker. No page is programmed twice, so a
           marker torn by a power cut is stamped again on the next page: a
           single replica keeps that page too. More replicas load from the
           one without the torn tail. */
        reserve_pages = replica_count < 2U ? 2U : 1U;
    }
    if (after_offset > QUIL_BLOCK_SIZE)
    {
        return false;
    }
    /* A record starts in the page it ends in, or on a page boundary. */
    if (start % page != 0U && start / page != (start + need - 1U) / page)
    {
        start += page - start % page;
    }
    end = start + need;
    end += (page - end % page) % page;
    if (end > QUIL_BLOCK_SIZE || reserve_pages * page > QUIL_BLOCK_SIZE - end)
    {
        return false;
    }
    if (out_after_offset != NULL)
    {
        *out_after_offset = start + need;
    }
    return true;
}

)C";

}  // namespace

void RuntimeEmitter::EmitBetreeInsertMsg() {
  CodeWriter& w = Writer();
  w.Line(kFitsSignature);
  CTextLines::Write(w, Config().ProgramPageSize > 0 ? kFitsPageAware : kFitsByteGranular);
}

}  // namespace quillmark
