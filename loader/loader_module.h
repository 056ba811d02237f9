#pragma once
/* The interface between the image loader and its module, the shared library that holds everything of
 * libvips (and of the libraries under it). The programs do not link the module: the loader opens it
 * with dlopen the first time a source is not our own bitmap layout, so a bitmap's run never maps it.
 * Plain C, so that nothing of either side's types, exceptions or allocator crosses: the module's
 * texts (reasons, facts) stay its own, valid until the next call on the same image or thread. */
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Raised whenever a function below or the meaning of a field changes. */
#define TESSARO_LOADER_MODULE_VERSION 2
/* The one symbol the module exports: a function giving its table. */
#define TESSARO_LOADER_MODULE_ENTRY "tessaro_loader_module"

typedef struct TessaroImage TessaroImage;

/* How an image is to be opened. */
typedef struct TessaroOpenOptions {
    int page;                     /* 0 = the first */
    unsigned char background[3];  /* what alpha is drawn over */
    int keepOrientation;          /* 1: the pixels as stored, whatever the orientation tag says */
    long long maxPixels;          /* the most pixels of an image that is decoded whole; 0: the kind's own limit */
    int acceptDamaged;            /* 1: damage the decoder reports is noted, the rows taken as it gives them */
} TessaroOpenOptions;

/* The facts of an opened image; the texts belong to the image. */
typedef struct TessaroImageFacts {
    const char* format;
    int width;  /* upright, as the rows are handed over */
    int height;
    int bands;
    int bitsPerSample;
    const char* sampleKind;
    const char* colours;
    int alpha;
    int iccProfile;
    int pages;
    int page;
    const char* treatment;
    int orientation;          /* the orientation tag, 1 to 8 (1 when there is none) */
    const char* decodedWhole;  /* why the image is decoded whole ("a GIF"); empty when it is read in pieces */
    long long maxPixels;      /* the limit such an image is held to */
} TessaroImageFacts;

/* How an open failed. */
enum { TESSARO_OPEN_REFUSED = 1, TESSARO_OPEN_NO_SUCH_PAGE = 2 };

typedef struct TessaroLoaderModule {
    int version;
    /* Whether the file is an image of a format the module reads (by its first bytes). */
    int (*isLoadable)(const char* path);
    /* The library's threads (at least 1). */
    void (*setThreads)(int threads);
    /* Opens the file for sequential reading of its rows. Null when it fails: *failure is one of the
     * TESSARO_OPEN_ kinds, *reason the library's reason (REFUSED) and *pages the pages the file holds
     * (NO_SUCH_PAGE). */
    TessaroImage* (*open)(const char* path, const TessaroOpenOptions* options, TessaroImageFacts* facts, int* failure, int* pages,
                          const char** reason);
    /* The next `rows` rows, each width x 3 bytes, blue first when `bgr`, row i at out + i x stride.
     * 0, or -1 with *failedRow (0 = top) and *reason. */
    int (*readRows)(TessaroImage* image, int rows, unsigned char* out, ptrdiff_t stride, int bgr, int* failedRow, const char** reason);
    /* The damage the decoder reported while the rows were read with acceptDamaged, null when none:
     * its words, and the rows (*firstRow to *lastRow, -1 when it was met before any) read when it came. */
    const char* (*damage)(TessaroImage* image, int* firstRow, int* lastRow);
    void (*close)(TessaroImage* image);
} TessaroLoaderModule;

typedef const TessaroLoaderModule* (*TessaroLoaderModuleEntry)(void);

#ifdef __cplusplus
}
#endif
