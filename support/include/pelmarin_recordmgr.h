/*
 * pelmarin_recordmgr.h - the record manager and host services that the
 * Pelmarin library imports from the support library, and the file-definition
 * format of the Create operation.
 *
 * Filled in by the support library; see the comments of each function.
 */
#ifndef PELMARIN_RECORDMGR_H
#define PELMARIN_RECORDMGR_H

#include <stdint.h>

#include "pelmarin_support.h"

#ifdef __cplusplus
extern "C" {
#endif

PELMARIN_SUPPORT_API int32_t RecordCall(int32_t operation, void* position_block,
                                        void* data_buffer, uint16_t* data_length,
                                        void* key_buffer, int32_t key_number,
                                        int32_t key_table_entry);
PELMARIN_SUPPORT_API int32_t OpenRecordFile(int32_t* key_table, const char* path, int32_t mode,
                                            void* position_block);
PELMARIN_SUPPORT_API const char* DataDirectory(void);
PELMARIN_SUPPORT_API const char* SenderIdentity(void);
PELMARIN_SUPPORT_API int32_t PostNotice(void* request);

#ifdef __cplusplus
}
#endif

#endif /* PELMARIN_RECORDMGR_H */
