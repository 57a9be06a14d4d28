// Where things lie on a PS2 DVD image: the ISO 9660 structures the program
// reads and rewrites, and the UDF descriptor tag both sides share.
//
// Names ending in _OFFSET are byte offsets inside a structure (from its first
// byte); names ending in _AT are absolute byte positions in the image.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- sectors (ECMA-119 6.1.2: logical sectors of 2048 bytes) ---------------
constexpr int64_t SECTOR_SIZE = 2048;
constexpr int SECTOR_SHIFT = 11;
// The sectors `bytes` take up, the last one perhaps in part.
constexpr uint64_t SectorsFor(uint64_t bytes) { return (bytes + SECTOR_SIZE - 1) / SECTOR_SIZE; }

// ---- Primary Volume Descriptor, sector 16 (ECMA-119 8.4) -------------------
constexpr int64_t PVD_AT = 16 * SECTOR_SIZE;                                  // 32768
constexpr int64_t PVD_STANDARD_ID_AT = PVD_AT + 1;                            // 8.4.2, "CD001"
constexpr int64_t PVD_SYSTEM_ID_AT = PVD_AT + 8;                              // 8.4.5
constexpr int64_t PVD_VOLUME_ID_AT = PVD_AT + 40;                             // 8.4.6
constexpr size_t PVD_ID_LENGTH = 32;                                          // each identifier's characters
constexpr int64_t PVD_VOLUME_SPACE_SIZE_AT = PVD_AT + 80;                     // 8.4.8, little-endian half
constexpr int64_t PVD_VOLUME_SPACE_SIZE_BE_AT = PVD_AT + 84;                  // its big-endian half
constexpr int64_t PVD_PATH_TABLE_SIZE_AT = PVD_AT + 132;                      // 8.4.14, little-endian half
constexpr int64_t PVD_PATH_TABLE_L_AT = PVD_AT + 140;                         // 8.4.15, little-endian
constexpr int64_t PVD_PATH_TABLE_L_OPTIONAL_AT = PVD_AT + 144;                // 8.4.16, little-endian
constexpr int64_t PVD_PATH_TABLE_M_AT = PVD_AT + 148;                         // 8.4.17, big-endian
constexpr int64_t PVD_PATH_TABLE_M_OPTIONAL_AT = PVD_AT + 152;                // 8.4.18, big-endian
// The system area in front of the volume descriptors (6.2.1); the descriptors from sector 16 (6.7.1).
constexpr uint32_t SYSTEM_AREA_SECTORS = 16;
constexpr uint32_t FIRST_DESCRIPTOR_SECTOR = 16;
constexpr int64_t PVD_ROOT_RECORD_AT = PVD_AT + 156;                          // 8.4.18, root's directory record

// ---- type-L path table at sector 257 (ECMA-119 9.4) -------------------------
// The root's record first, its extent LSN at bytes 2-5, and the next
// directory's record right after the 10-byte root record.
constexpr int64_t PATH_TABLE_L_AT = 257 * SECTOR_SIZE;                        // 526336
constexpr int64_t PATH_RECORD_LSN_OFFSET = 2;                                 // 9.4.3
constexpr int64_t ROOT_LSN_AT = PATH_TABLE_L_AT + PATH_RECORD_LSN_OFFSET;     // 526338
constexpr int64_t FIRST_PATH_RECORD_AT = PATH_TABLE_L_AT + 10;                // 526346

// ---- directory record (ECMA-119 9.1) ----------------------------------------
constexpr int64_t RECORD_LSN_OFFSET = 2;           // 9.1.3, LE at 2, BE at 6
constexpr int64_t RECORD_SIZE_OFFSET = 10;         // 9.1.4, LE at 10, BE at 14
constexpr int64_t RECORD_FIELDS_END_OFFSET = 18;   // end of the extent LSN and data length, both orders
constexpr size_t RECORD_FLAGS_OFFSET = 25;         // 9.1.6
constexpr uint8_t RECORD_FLAG_DIRECTORY = 0x02;    // flags bit 1: a directory
constexpr int64_t RECORD_NAME_LENGTH_OFFSET = 32;  // 9.1.10
constexpr int64_t RECORD_NAME_OFFSET = 33;         // 9.1.11
// The fixed part of a record plus a one-byte identifier.
constexpr size_t SHORTEST_RECORD = RECORD_NAME_OFFSET + 1;
// Every record the walk accepts is at least this long: the 48 bytes "." and ".." take on these discs.
constexpr int MIN_RECORD_LENGTH = 48;

// ---- directory extent (ECMA-119 6.8.2): "." and ".." first -------------------
constexpr int64_t FIRST_RECORD_OFFSET = 2 * MIN_RECORD_LENGTH;                // 96
constexpr int64_t DOT_LSN_OFFSET = RECORD_LSN_OFFSET;                         // "." : the directory itself
constexpr int64_t DOT_SIZE_OFFSET = RECORD_SIZE_OFFSET;                       // "." record's data length
constexpr int64_t DOTDOT_LSN_OFFSET = MIN_RECORD_LENGTH + RECORD_LSN_OFFSET;  // ".." : the parent
// Bytes 33-36 of a directory's first sector ("." record's identifier and what follows) are zero.
constexpr int64_t FIRST_SECTOR_MARK_OFFSET = RECORD_NAME_OFFSET;

// ---- UDF descriptor tag (ECMA-167 3/7.2) --------------------------------------
constexpr size_t TAG_ID_OFFSET = 0;           // 3/7.2.1
constexpr size_t TAG_CHECKSUM_OFFSET = 4;     // 3/7.2.3
constexpr size_t TAG_CRC_OFFSET = 8;          // 3/7.2.6
constexpr size_t TAG_CRC_LENGTH_OFFSET = 10;  // 3/7.2.7
constexpr size_t TAG_LOCATION_OFFSET = 12;    // 3/7.2.8
constexpr size_t TAG_LENGTH = 16;

// The Anchor Volume Descriptor Pointer's fixed place (ECMA-167 3/8.4.2.1).
constexpr uint32_t UDF_ANCHOR_LSN = 256;

// Tag identifiers (ECMA-167 3/7.2.1 and 4/7.2.1).
constexpr uint16_t TAG_ANCHOR = 2;
constexpr uint16_t TAG_POINTER = 3;
constexpr uint16_t TAG_PARTITION = 5;
constexpr uint16_t TAG_LOGICAL_VOLUME = 6;
constexpr uint16_t TAG_TERMINATOR = 8;
constexpr uint16_t TAG_INTEGRITY = 9;
constexpr uint16_t TAG_FILE_SET = 256;
constexpr uint16_t TAG_FILE_ID = 257;
constexpr uint16_t TAG_FILE_ENTRY = 261;
constexpr uint16_t TAG_EXTENDED_FILE_ENTRY = 266;
