/* Build-description objects of the module, read by the host's loader and never by the module.
 *
 * shared_lib_api.cpp is generated at build time from shared_lib_api.cpp.in; with
 * SOURCE_DATE_EPOCH set in the build's environment its timestamps are that instant, so two
 * builds of the same sources give the same bytes. */
#ifndef SHARED_LIB_API_H
#define SHARED_LIB_API_H

#include <stdint.h>

/* Marks the module's exported symbols; everything else is built with hidden visibility. */
#define ALAC_DEC_EXPORT __attribute__((visibility("default")))

#define SHARED_LIB_BUILD_PROPERTY_WORDS 5
#define SHARED_LIB_ENGINEERING_BUILD_ID_BYTES 71
#define SHARED_LIB_HALVIX_BUILD_ID_BYTES 100

#ifdef __cplusplus
extern "C" {
#endif

/* Format words, then the build tools' version 8.2.5 packed one byte each (major, minor, patch). */
ALAC_DEC_EXPORT extern const uint32_t shared_lib_build_property[SHARED_LIB_BUILD_PROPERTY_WORDS];
/* Zero-padded texts: timestamp marker twice, weekday, month, day, time, zone, year, then (image
 * id only) the image's build label and version, then the module's name, joined by '_'. */
ALAC_DEC_EXPORT extern const char
    shared_lib_engineering_build_id[SHARED_LIB_ENGINEERING_BUILD_ID_BYTES];
ALAC_DEC_EXPORT extern const char shared_lib_halvix_build_id[SHARED_LIB_HALVIX_BUILD_ID_BYTES];

#ifdef __cplusplus
}
#endif

#endif /* SHARED_LIB_API_H */
