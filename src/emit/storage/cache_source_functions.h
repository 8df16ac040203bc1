/*
 * Holds the signatures of the generated block cache's C functions as constants, so that a
 * prototype and its definition are written from one source. Each constant gives return type, name,
 * parameter list and a flag, which is false for the functions that the cache header's text
 * declares and for kSealAll, and true for the rest. Parameter lists that several functions share
 * are built from string macros, which are undefined again before the header ends. The cache
 * header's text spells its prototypes out separately, so a change to one of those signatures must
 * be made in both places or the generated C declares the function with conflicting types.
 */
#ifndef QUILLMARK_EMIT_STORAGE_CACHE_SOURCE_FUNCTIONS_H_
#define QUILLMARK_EMIT_STORAGE_CACHE_SOURCE_FUNCTIONS_H_

#include "emit/storage/cache_source_writer.h"

// Signatures of the generated block cache's functions, shared by the
// prototype list and the definitions.
namespace quillmark::cache_source {

using Fn = CacheSourceWriter::Function;

// Parameters the public calls share after the cache pointer.
#define QUIL_CACHE_REF_PARAMS_ \
  "quil_rcache_t *cache, const quil_block_ref_t *block_ref, uint8_t replica_count"
// Adjacent string literals join at compile time, so a list is extended by writing another literal
// behind the macro. That literal has to bring its own leading comma, as this one does.
#define QUIL_CACHE_OWNER_PARAMS_ QUIL_CACHE_REF_PARAMS_ ", uint16_t owner_id"

// One io_ctx serves all the callbacks, each of which takes it last. The cache struct also has
// loss_fn and database_id, but this signature does not take them, so they cannot arrive through
// it. The struct has room for a pointer to the bad-block bitmap and not for its words, so the
// array has to outlive the cache's use of it.
inline constexpr Fn kInit{
    "quil_rcache_status_t", "quil_cache_init",
    "quil_rcache_t *cache, quil_rcache_read_fn_t read_fn, quil_rcache_write_fn_t write_fn, "
    "quil_rcache_erase_fn_t erase_fn, quil_rcache_corruption_fn_t corruption_fn, "
    "quil_rcache_io_outcome_fn_t io_outcome_fn, void *io_ctx, const uint32_t *bad_block_bitmap",
    false};
// The lookup goes by logical id because the slot index hashes that id. Chains number slots from 1,
// so number 3 means slots[2] and 0 is free to end a chain.
inline constexpr Fn kFindSlot{"quil_rcache_slot_t *", "quil_cache_find_slot_",
                              "quil_rcache_t *cache, uint64_t logical_block_id", true};
// The block id comes as its own argument although the slot has a logical_block_id field, so a call
// can name a block other than the one the field still holds.
inline constexpr Fn kIndexSlot{
    "void", "quil_cache_index_slot_",
    "quil_rcache_t *cache, quil_rcache_slot_t *slot, uint64_t logical_block_id", true};
// Takes the cache alone, so the victim is chosen from the cache's own state and a caller cannot
// name a slot to be spared.
inline constexpr Fn kEvictSlot{"quil_rcache_slot_t *", "quil_cache_evict_slot_",
                               "quil_rcache_t *cache", true};
// A logical id is enough here, with no reference or replica count: a slot holds one logical block,
// whichever replica it was loaded from.
inline constexpr Fn kInvalidate{"quil_rcache_status_t", "quil_cache_invalidate",
                                "quil_rcache_t *cache, uint64_t logical_block_id", false};
// The return value is the sequence itself, with 0 for none, so there is no status to test.
inline constexpr Fn kLostSeq{"uint64_t", "quil_cache_lost_seq", "quil_rcache_t *cache", false};
// Database and owner ids are passed as values and no slot is involved, so a replica can be judged
// before any slot describes it. The physical id is needed because record CRCs depend on it.
inline constexpr Fn kScanPrefix{
    "uint32_t", "quil_cache_scan_replica_prefix_",
    "uint64_t database_id, uint16_t owner_id, uint8_t *block, uint64_t physical_block_id, "
    "quil_cache_replica_scan_t *scan, uint32_t *out_offsets, quil_cache_checked_t *checked",
    true};
// The offset walk goes in and comes out through a pointer, because the return value is already
// taken by a number.
inline constexpr Fn kSameRun{
    "uint32_t", "quil_cache_same_run_",
    "uint8_t *block, quil_cache_checked_t *checked, uint32_t fold, uint32_t count, "
    "uint32_t limit, uint32_t *walk, uint32_t *out_offsets",
    true};
// The block is writable while checked is const, so what this call changes lies in the block. One
// fold covers the whole range, which therefore has to belong to one physical block.
inline constexpr Fn kFoldCrcs{
    "uint32_t", "quil_cache_fold_crcs_",
    "uint8_t *block, const quil_cache_checked_t *checked, uint32_t from, uint32_t to, uint32_t fold",
    true};
// Takes and returns int, the type the device callbacks return, and not quil_rcache_status_t. The
// two must not be mixed without a conversion.
inline constexpr Fn kIoStatus{"int", "quil_cache_io_status_", "int rc", true};
// The slot comes back through out_slot, because the return value carries the status.
inline constexpr Fn kLoad{"quil_rcache_status_t", "quil_cache_load_",
                          QUIL_CACHE_OWNER_PARAMS_ ", quil_rcache_slot_t **out_slot", true};
// Differs from kLoad by the extra held slot, which stands before out_slot. The two pointers have
// different levels, so a swap of them does not go unnoticed by the compiler.
inline constexpr Fn kMiss{"quil_rcache_status_t", "quil_cache_miss_",
                          QUIL_CACHE_OWNER_PARAMS_ ", quil_rcache_slot_t *held, quil_rcache_slot_t **out_slot",
                          true};
// The replica is named by its index and not by a physical id; the slot has the ids in replica_ids,
// so the index must stay below the slot's replica_count.
inline constexpr Fn kRepair{
    "quil_rcache_status_t", "quil_cache_repair_replica_",
    "quil_rcache_t *cache, quil_rcache_slot_t *slot, uint8_t replica_idx, bool report", true};
// Only the end of the range is passed, as the slot carries its own flushed_offset. The result is
// an int and not a cache status, as with kIoStatus.
inline constexpr Fn kFlush{"int", "quil_cache_flush_range_",
                           "quil_rcache_t *cache, quil_rcache_slot_t *slot, uint32_t flush_end, uint32_t ended",
                           true};
// Has a trailing underscore like the internal helpers, yet its flag is false, the only such name
// here. The cache header's text does not declare it.
inline constexpr Fn kSealAll{"quil_rcache_status_t", "quil_cache_seal_all_dirty_",
                             "quil_rcache_t *cache", false};

// Helpers of this file.
inline constexpr Fn kReport{"void", "quil_cache_report_",
                            "quil_rcache_t *cache, uint64_t logical_block_id, uint8_t replica_idx",
                            true};
// The id and rc stand in the order of quil_rcache_io_outcome_fn_t. Only io_ctx is absent, since
// the cache holds it.
inline constexpr Fn kOutcome{"void", "quil_cache_outcome_",
                             "quil_rcache_t *cache, uint64_t physical_block_id, int rc", true};
// This test and the next two take the bare type byte. A record starts with that byte, so they can
// be asked of a raw image before the record is decoded.
inline constexpr Fn kIsTree{"bool", "quil_cache_is_tree_record_", "uint8_t type", true};
inline constexpr Fn kIsRecordType{"bool", "quil_cache_is_record_type_", "uint8_t type", true};
inline constexpr Fn kIsSealing{"bool", "quil_cache_is_sealing_record_", "uint8_t type", true};
// Works on a bare block image with no slot, so everything that a slot would supply is passed in.
// The offset walk is read and moved on through its pointer, so a caller that may have to go back
// must save it first.
inline constexpr Fn kStep{
    "uint32_t", "quil_cache_step_",
    "uint32_t scope_reg, uint64_t database_id, uint16_t owner_id, const uint8_t *block, uint64_t physical_block_id, "
    "uint64_t record0_seq, uint32_t record_index, uint32_t *walk, quil_record_header_t *out_header, "
    "const uint8_t **out_payload",
    true};
// Looks at a bare image from the offset after on and needs no slot, so it can be asked of any
// replica's copy.
inline constexpr Fn kLastProgrammed{"uint32_t", "quil_cache_last_programmed_",
                                    "const uint8_t *image, uint32_t after", true};
// Takes last besides the arguments of kLastProgrammed. The resync, tail and marker-loss helpers
// below take a value of that name too, so one search of the image can serve several of them.
inline constexpr Fn kProgrammedEnd{"uint32_t", "quil_cache_programmed_end_",
                                   "const uint8_t *image, uint32_t after, uint32_t last", true};
// There is no length argument, so the callee cannot check the room in buf. The cache's own scratch
// buffers are QUIL_BLOCK_SIZE bytes each.
inline constexpr Fn kReadReplica{"bool", "quil_cache_read_replica_",
                                 "quil_rcache_t *cache, uint64_t physical_block_id, uint8_t *buf",
                                 true};
// Same parameters as kReadReplica, so one can stand in for the other without a compile error.
// Choose by behaviour, not by signature.
inline constexpr Fn kReadSettled{"bool", "quil_cache_read_settled_",
                                 "quil_rcache_t *cache, uint64_t physical_block_id, uint8_t *buf",
                                 true};
// The order of a and b matters, since the answer is about the first against the second. The tag of
// the block reference has a say beside the two scans.
inline constexpr Fn kRanksAbove{
    "bool", "quil_cache_ranks_above_",
    "const quil_cache_replica_scan_t *a, const quil_cache_replica_scan_t *b, uint64_t tag", true};
// An array passed to a C function loses its length, so replica_count travels with scans. kAssemble
// and kLost leave it out, but they get the slot, which has a replica_count field.
inline constexpr Fn kCopyEndsClean{
    "bool", "quil_cache_copy_ends_clean_",
    "const quil_cache_replica_scan_t *scans, int best, uint8_t replica_count", true};
// The slot's offset array has a fixed size of QUIL_MAX_RECORDS_PER_BLOCK, so noting a record can
// fail and the status has to be checked.
inline constexpr Fn kNoteRecord{
    "quil_rcache_status_t", "quil_cache_note_record_",
    "quil_rcache_slot_t *slot, const quil_record_header_t *header, uint32_t offset", true};
// Markers go into an array of their own, bounded by QUIL_MAX_MARKERS_PER_BLOCK, so this can run
// out of room independently of kNoteRecord.
inline constexpr Fn kNoteMarker{"quil_rcache_status_t", "quil_cache_note_marker_",
                                "quil_rcache_slot_t *slot, uint64_t commit_seq", true};
// The count is a plain value while walk is a pointer: the caller says how many records to take and
// learns where they end.
inline constexpr Fn kIndex{"quil_rcache_status_t", "quil_cache_index_",
                           "quil_rcache_slot_t *slot, uint32_t count, uint32_t *walk", true};
// The flag out_took is separate from the status, so a call that took nothing can be told from one
// that failed. The other copy comes with its physical id, without which its CRCs cannot be
// checked.
inline constexpr Fn kExtend{"quil_rcache_status_t", "quil_cache_extend_",
                            "quil_rcache_slot_t *slot, const uint8_t *other, uint64_t other_id, "
                            "uint32_t *walk, bool *out_took",
                            true};
// best is an index into scans, so it has to name an entry before this call is made.
inline constexpr Fn kAssemble{"quil_rcache_status_t", "quil_cache_assemble_",
                              "quil_rcache_t *cache, quil_rcache_slot_t *slot, "
                              "const quil_cache_replica_scan_t *scans, int best, uint32_t *walk",
                              true};
// Bounds a stretch of a bare image from an offset on; without a slot it cannot consult the record
// index.
inline constexpr Fn kTornBound{"uint32_t", "quil_cache_torn_bound_",
                               "const uint8_t *image, uint32_t from", true};
// Offset and index of the record found come back as two values: behind damage, the index no longer
// follows from counting the records walked.
inline constexpr Fn kResyncAt{"bool", "quil_cache_resync_at_",
                              "const quil_rcache_slot_t *slot, const uint8_t *image, "
                              "uint64_t physical_id, uint32_t from, uint32_t last, "
                              "uint32_t next_index, uint32_t *out_at, uint32_t *out_index",
                              true};
// Covers the same stretch as kTailLost but takes no next_index, so its answer cannot depend on how
// the records are numbered.
inline constexpr Fn kTailMarkers{"bool", "quil_cache_tail_markers_",
                                 "const quil_rcache_slot_t *slot, const uint8_t *image, "
                                 "uint64_t physical_id, uint32_t from, uint32_t last",
                                 true};
// next_index is the number the slot would give its next record, which links the stretch looked at
// to the records already indexed.
inline constexpr Fn kTailLost{"bool", "quil_cache_tail_lost_",
                              "const quil_rcache_slot_t *slot, const uint8_t *image, "
                              "uint64_t physical_id, uint32_t from, uint32_t last, "
                              "uint32_t next_index",
                              true};
// Returns int where kTailLost returns bool, so the result should not be read as a plain yes or no.
inline constexpr Fn kLost{"int", "quil_cache_lost_",
                          "quil_rcache_t *cache, const quil_rcache_slot_t *slot, "
                          "const quil_cache_replica_scan_t *scans, int best, uint32_t walk",
                          true};
// Returns a 64-bit sequence and not a flag, the width of commit sequences and of the loss
// callback's unmarked_seq.
inline constexpr Fn kMarkerLost{"uint64_t", "quil_cache_marker_lost_",
                                "const quil_rcache_slot_t *slot, uint32_t walk, uint32_t last",
                                true};
// Needs nothing but the slot, so it can judge only by what has been indexed or stored there
// already.
inline constexpr Fn kTailCommit{"uint64_t", "quil_cache_tail_commit_",
                                "const quil_rcache_slot_t *slot", true};
// Takes the arguments of kMarkerLost but answers with a bool, so the two results are not
// interchangeable.
inline constexpr Fn kTailOneWrite{"bool", "quil_cache_tail_one_write_",
                                  "const quil_rcache_slot_t *slot, uint32_t walk, uint32_t last",
                                  true};
// Returns nothing, so the offset and index must be checked before the call; a failure could not be
// reported.
inline constexpr Fn kReindex{"void", "quil_cache_reindex_",
                             "quil_rcache_slot_t *slot, uint32_t offset, uint32_t index", true};
// Unlike kReindex this can fail, so the caller has to look at the status before it goes on with
// the slot.
inline constexpr Fn kKeepBehind{"quil_rcache_status_t", "quil_cache_keep_behind_",
                                "quil_rcache_slot_t *slot, uint32_t keep_from", true};
// Needs only the image and two offsets, from for the start of the hole and at for where reading
// picks up again.
inline constexpr Fn kHoleIsMarker{"bool", "quil_cache_hole_is_marker_",
                                  "const uint8_t *image, uint32_t from, uint32_t at", true};
// The slot is writable here, while kResyncAt takes it const: one searches, the other may change
// the index. Lost records are told through out_lost, so a status of success does not mean that
// nothing is missing.
inline constexpr Fn kResync{"quil_rcache_status_t", "quil_cache_resync_",
                            "quil_rcache_slot_t *slot, const uint8_t *image, "
                            "uint64_t physical_id, uint64_t tag, uint32_t *walk, bool *out_lost",
                            true};
// The index is looked up in the slot's record_offsets, so the record must have been indexed before
// its end is asked for.
inline constexpr Fn kRecordEnd{"uint32_t", "quil_cache_record_end_",
                               "const quil_rcache_slot_t *slot, uint32_t record_index", true};
// A record's CRC takes in the fold of the physical block id, so equal records on physical blocks 5
// and 9 carry different CRCs. The slot is const and only image is writable, so the bytes meant for
// another replica are altered in the copy.
inline constexpr Fn kRebind{
    "uint32_t", "quil_cache_rebind_crcs_",
    "const quil_rcache_slot_t *slot, uint8_t *image, uint32_t first_index, uint32_t start, "
    "uint32_t end, uint32_t fold",
    true};
// Takes the cache besides the slot because the bits for slots that may be free are kept in the
// cache, in maybe_free_.
inline constexpr Fn kSlotFree{"void", "quil_cache_slot_free_",
                              "quil_rcache_t *cache, quil_rcache_slot_t *slot", true};
inline constexpr Fn kSlotHeld{"void", "quil_cache_slot_held_",
                              "quil_rcache_t *cache, quil_rcache_slot_t *slot", true};
// Returns nothing: the list and its counters live in the cache, where eviction picks them up.
inline constexpr Fn kCountOldest{"void", "quil_cache_count_oldest_", "quil_rcache_t *cache", true};
// acknowledged is a 32-bit number and not a flag, so passing true would mean 1.
inline constexpr Fn kDropSlot{"void", "quil_cache_drop_slot_",
                              "quil_rcache_t *cache, quil_rcache_slot_t *slot, uint32_t acknowledged",
                              true};
// Returns nothing, so a failure can show only in the state of the cache or slot. kSealAll does
// return a status.
inline constexpr Fn kSealSlot{"void", "quil_cache_seal_slot_",
                              "quil_rcache_t *cache, quil_rcache_slot_t *slot", true};
// Has the same parameters as the public kVisitCommitted, but its flag keeps it among the internal
// functions.
inline constexpr Fn kHasMarker{"bool", "quil_cache_has_marker_",
                               "const quil_rcache_slot_t *slot, uint64_t query_seq", true};
// Inline: the key table's build calls them once a record, and its searches
// once a step.
inline constexpr Fn kRecordKey{
    "inline int", "quil_cache_record_key_",
    "const quil_rcache_slot_t *slot, const quil_record_header_t *header, const uint8_t *payload, "
    "const uint8_t **out_key, uint8_t *out_key_len",
    true};
// Heads are little-endian words, so comparing them as numbers would be wrong: the key bytes 01 02
// give 0x0201 and 02 01 give 0x0102, though the first key sorts first. The lengths are needed as
// well, since the key 61 and the key 61 00 both have the head 0x61.
inline constexpr Fn kHeadOrder{
    "inline int", "quil_cache_head_order_",
    "const uint8_t *key, uint8_t key_len, uint64_t head, const uint8_t *other, uint8_t other_len, "
    "uint64_t other_head",
    true};
// Returns nothing: a record that does not decode shows in the slot's keys_usable_, which has to be
// read before the table is used.
inline constexpr Fn kKeysUpdate{"void", "quil_cache_keys_update_", "quil_rcache_slot_t *slot",
                                true};
// The payload comes back as a pointer and not as a copy, so it has to be used before the block it
// points into can change or leave the cache.
inline constexpr Fn kRecordAt{
    "quil_rcache_status_t", "quil_cache_record_at_",
    QUIL_CACHE_OWNER_PARAMS_ ", uint32_t record_index, quil_record_header_t *out_header, "
                             "const uint8_t **out_payload",
    true};

// Public entries and their locked twins.
#define QUIL_CACHE_READ_RECORD_PARAMS_                                                  \
  QUIL_CACHE_OWNER_PARAMS_ ", uint32_t record_index, uint8_t *out_type, void *out_payload, " \
                           "uint32_t out_capacity, uint32_t *out_payload_len, uint64_t *out_commit_seq"
// key_buf has no capacity argument, unlike value_buf with value_cap. The caller must give it room
// for the longest key a record may hold, which the uint8_t length limits to 255.
#define QUIL_CACHE_READ_LEAF_PARAMS_                                                         \
  QUIL_CACHE_OWNER_PARAMS_ ", uint32_t record_index, uint8_t *out_type, uint64_t *out_commit_seq, " \
                           "uint8_t *key_buf, uint8_t *out_key_len, uint8_t *value_buf, "           \
                           "uint32_t value_cap, uint16_t *out_value_len, uint8_t *ovf_ref_buf"
// payload_len has 16 bits, so C silently cuts a larger number: 65540 would arrive as 4. The length
// has to be checked before the call.
#define QUIL_CACHE_APPEND_PARAMS_                                                      \
  QUIL_CACHE_OWNER_PARAMS_ ", uint8_t type, const void *payload, uint16_t payload_len, " \
                           "uint64_t commit_seq, uint32_t *out_record_index"

// This entry and its locked twin expand the same macro, so the entry can hand its arguments on
// unchanged, and the two cannot drift apart.
inline constexpr Fn kReadRecord{"quil_rcache_status_t", "quil_cache_read_record",
                                QUIL_CACHE_READ_RECORD_PARAMS_, false};
inline constexpr Fn kReadRecordLocked{"quil_rcache_status_t", "quil_cache_read_record_locked_",
                                      QUIL_CACHE_READ_RECORD_PARAMS_, true};
// record_index and payload_offset are neighbours of the same type, so a swap of the two compiles
// without complaint.
#define QUIL_CACHE_READ_FROM_PARAMS_                                                   \
  QUIL_CACHE_OWNER_PARAMS_ ", uint32_t record_index, uint32_t payload_offset, "        \
                           "uint8_t *out_type, void *out_payload, uint32_t out_capacity, " \
                           "uint32_t *out_payload_len, uint64_t *out_commit_seq"
inline constexpr Fn kReadRecordFrom{"quil_rcache_status_t", "quil_cache_read_record_from",
                                    QUIL_CACHE_READ_FROM_PARAMS_, false};
inline constexpr Fn kReadRecordFromLocked{"quil_rcache_status_t",
                                          "quil_cache_read_record_from_locked_",
                                          QUIL_CACHE_READ_FROM_PARAMS_, true};
#undef QUIL_CACHE_READ_FROM_PARAMS_
inline constexpr Fn kReadLeaf{"quil_rcache_status_t", "quil_cache_read_leaf_kv",
                              QUIL_CACHE_READ_LEAF_PARAMS_, false};
inline constexpr Fn kReadLeafLocked{"quil_rcache_status_t", "quil_cache_read_leaf_kv_locked_",
                                    QUIL_CACHE_READ_LEAF_PARAMS_, true};
inline constexpr Fn kAppend{"quil_rcache_status_t", "quil_cache_append_record",
                            QUIL_CACHE_APPEND_PARAMS_, false};
inline constexpr Fn kAppendLocked{"quil_rcache_status_t", "quil_cache_append_record_locked_",
                                  QUIL_CACHE_APPEND_PARAMS_, true};
// Takes no payload and gives back no record index, so a caller cannot learn from the arguments
// whether a marker was written or was there already.
inline constexpr Fn kStamp{"quil_rcache_status_t", "quil_cache_stamp_marker",
                           QUIL_CACHE_OWNER_PARAMS_ ", uint64_t commit_seq", false};
inline constexpr Fn kStampLocked{"quil_rcache_status_t", "quil_cache_stamp_marker_locked_",
                                 QUIL_CACHE_OWNER_PARAMS_ ", uint64_t commit_seq", true};
// Starts behind the slot and repeats owner and replica count, because the shared macros begin with
// a block reference, which a caller that already has the slot does not need.
#define QUIL_CACHE_APPEND_TAIL_                                                  \
  "uint8_t replica_count, uint16_t owner_id, uint8_t type, const void *payload, " \
  "uint16_t payload_len, uint64_t commit_seq, uint32_t *out_record_index"
inline constexpr Fn kAppendIn{"quil_rcache_status_t", "quil_cache_append_in_",
                              "quil_rcache_t *cache, quil_rcache_slot_t *slot, " QUIL_CACHE_APPEND_TAIL_,
                              true};
#undef QUIL_CACHE_APPEND_TAIL_
// The range is half open: from 2 and to 5 append the records 2, 3 and 4. With a stride of 16,
// record 3 has its entry at byte 48 of the run's entries.
#define QUIL_CACHE_RUN_TAIL_                                                      \
  "uint8_t replica_count, uint16_t owner_id, uint64_t commit_seq, uint32_t from, " \
  "uint32_t to, const quil_cache_run_t *run"
// The slot is writable here but const in kVisitAppendRun, because a visit hands its slots out as
// const.
inline constexpr Fn kAppendRun{"quil_rcache_status_t", "quil_cache_append_run_",
                               "quil_rcache_t *cache, quil_rcache_slot_t *slot, " QUIL_CACHE_RUN_TAIL_,
                               true};
inline constexpr Fn kVisitAppendRun{"quil_rcache_status_t", "quil_cache_visit_append_run",
                                    "quil_rcache_t *cache, const quil_rcache_slot_t *slot, " QUIL_CACHE_RUN_TAIL_,
                                    false};
#undef QUIL_CACHE_RUN_TAIL_
// The entry lies in one, so one and the payload must both live as long as run is in use. Its type
// byte is at 6, behind a 4-byte offset and a 2-byte length, as QUIL_CACHE_RUN_TYPE_AT requires.
inline constexpr Fn kOneRecord{"void", "quil_cache_one_record",
                               "quil_cache_run_t *run, quil_cache_one_record_t *one, uint8_t type, "
                               "const void *payload, uint16_t len",
                               false};
// Needs the owner id, while kEraseBlock does without: the owner is part of what record CRCs are
// computed from, and an erase writes no records.
inline constexpr Fn kInitBlock{"quil_rcache_status_t", "quil_cache_init_block",
                               QUIL_CACHE_OWNER_PARAMS_, false};
inline constexpr Fn kInitBlockLocked{"quil_rcache_status_t", "quil_cache_init_block_locked_",
                                     QUIL_CACHE_OWNER_PARAMS_, true};
inline constexpr Fn kEraseBlock{"quil_rcache_status_t", "quil_cache_erase_block",
                                QUIL_CACHE_REF_PARAMS_, false};
inline constexpr Fn kEraseBlockLocked{"quil_rcache_status_t", "quil_cache_erase_block_locked_",
                                      QUIL_CACHE_REF_PARAMS_, true};
// The count comes back through a pointer, so a block with no records and a failed call stay
// distinct.
inline constexpr Fn kRecordCount{"quil_rcache_status_t", "quil_cache_record_count",
                                 QUIL_CACHE_OWNER_PARAMS_ ", uint32_t *out_count", false};
// The status tells whether the question could be answered and out_lost holds the answer, so both
// have to be read.
inline constexpr Fn kRecordsLost{"quil_rcache_status_t", "quil_cache_records_lost",
                                 QUIL_CACHE_OWNER_PARAMS_ ", bool *out_lost", false};
// Baseline and marker come from one call, so both describe the same state of the block.
inline constexpr Fn kVisibility{
    "quil_rcache_status_t", "quil_cache_block_visibility",
    QUIL_CACHE_OWNER_PARAMS_ ", uint64_t query_seq, uint64_t *out_block_baseline, "
                             "bool *out_has_marker",
    false};

// A visit: one hold of the lock over one block, its records read in place.
inline constexpr Fn kVisitBegin{"quil_rcache_status_t", "quil_cache_visit_begin",
                                QUIL_CACHE_OWNER_PARAMS_ ", const quil_rcache_slot_t **out_slot",
                                false};
// Has the same parameters as kVisitBegin and must likewise be paired with kVisitEnd.
inline constexpr Fn kVisitKeyed{"quil_rcache_status_t", "quil_cache_visit_keyed",
                                QUIL_CACHE_OWNER_PARAMS_ ", const quil_rcache_slot_t **out_slot",
                                false};
// The slot of a visit is const although its key table gets updated, so the cache is passed too.
// Call it between the begin and the end of the visit.
inline constexpr Fn kVisitKeys{"void", "quil_cache_visit_keys",
                               "quil_rcache_t *cache, const quil_rcache_slot_t *slot", false};
// The caller vouches for ascending keys without duplicates, since no record is read to verify
// them. internal tells pivots from leaf entries.
inline constexpr Fn kVisitKeysAscending{"void", "quil_cache_visit_keys_ascending",
                                        "quil_rcache_t *cache, const quil_rcache_slot_t *slot, bool internal",
                                        false};
// Takes no slot, because the lock belongs to the whole cache. Slot and payload pointers from the
// visit must not be used after it.
inline constexpr Fn kVisitEnd{"void", "quil_cache_visit_end", "quil_rcache_t *cache", false};
inline constexpr Fn kVisitRecord{
    "quil_rcache_status_t", "quil_cache_visit_record",
    "const quil_rcache_slot_t *slot, uint32_t record_index, quil_record_header_t *out_header, "
    "const uint8_t **out_payload",
    false};
// For records 4 up to 9, a result of 6 means that 4 and 5 hold and 6 does not; 9 means that all
// five hold.
inline constexpr Fn kVisitCheck{"uint32_t", "quil_cache_visit_check",
                                "const quil_rcache_slot_t *slot, uint32_t from, uint32_t to", false};
// Record 0 has to be verified beforehand: with count 1 and walk at its end, two more good records
// give 3.
inline constexpr Fn kScanRun{
    "uint32_t", "quil_cache_scan_run",
    "uint32_t scope_reg, uint32_t fold, const uint8_t *block, uint32_t count, uint32_t walk, uint32_t *out_offsets, "
    "uint32_t *io_after",
    false};
// In a leaf insert the key length is byte 0, the value length bytes 1 and 2, and the key starts at
// byte 3, so a 4-byte key fills bytes 3 to 6. The size of a packed block reference depends on
// replica_count.
inline constexpr Fn kLeafEntry{
    "quil_rcache_status_t", "quil_cache_leaf_entry",
    "const quil_record_header_t *header, const uint8_t *payload, uint8_t replica_count, "
    "uint8_t *out_key_len, const uint8_t **out_key, const uint8_t **out_rest, "
    "uint16_t *out_value_len",
    false};
// key_len is 32 bits wide here while stored key lengths are 8, so a search key may be longer than
// any key in the table and must not be cut down to 8 bits.
inline constexpr Fn kVisitSeek{
    "quil_rcache_status_t", "quil_cache_visit_seek",
    "const quil_rcache_slot_t *slot, const uint8_t *key, uint32_t key_len, uint32_t *out_count, "
    "bool *out_equal",
    false};
// Takes no cache and no lock, so it may be called only while the visit that gave the slot is still
// open.
inline constexpr Fn kVisitCommitted{"bool", "quil_cache_visit_committed",
                                    "const quil_rcache_slot_t *slot, uint64_t query_seq", false};

#undef QUIL_CACHE_APPEND_PARAMS_
#undef QUIL_CACHE_READ_LEAF_PARAMS_
#undef QUIL_CACHE_READ_RECORD_PARAMS_
#undef QUIL_CACHE_OWNER_PARAMS_
#undef QUIL_CACHE_REF_PARAMS_

}  // namespace quillmark::cache_source

#endif  // QUILLMARK_EMIT_STORAGE_CACHE_SOURCE_FUNCTIONS_H_
