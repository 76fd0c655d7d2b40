/* The document reader plug-in's interface: lexora.so in the program folder, loaded
 * with dlopen the first time a document book is opened and kept until the process
 * ends. Plain C so that the plug-in may be built with any toolchain.
 *
 * DLLDocTemplate is called on the user-interface thread and may run a loop of its
 * own. It shows the document in windows of its own and returns while they stay open.
 *   path, pathLength   the book file's path, UTF-16 code units (no terminator needed)
 *   id, idLength       the library id in decimal, bytes ("0" outside the library)
 *   data, length       the whole document in memory; the program keeps the bytes
 *                      alive until the plug-in posts LEXORA_MSG_PLUGIN_CLOSED
 *   extra              the book file's resource id for a wrapped document, 0 for PDF
 *   mainWindow, post   post(mainWindow, LEXORA_MSG_PLUGIN_CLOSED) when the user closes
 *                      the document, post(mainWindow, LEXORA_MSG_PLUGIN_RETURN) when the
 *                      user asks to go back to the library. post may be called from any
 *                      thread, as long as the process runs; mainWindow is opaque.
 * Result: 0 when the document could not be opened; for a PDF file a positive number
 * is its page count. When the program runs without a display (GTK not initialised)
 * the plug-in opens the document and answers, but shows and posts nothing; the
 * program then stands in for its window. A C++ exception that escapes the call makes the program restart
 * itself.
 * All texts belong to the caller; the plug-in copies what it keeps.
 */
#ifndef LEXORA_READER_OPEN_PLUGIN_ABI_H
#define LEXORA_READER_OPEN_PLUGIN_ABI_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define LEXORA_PLUGIN_FILE "lexora.so"
#define LEXORA_PLUGIN_ENTRY "DLLDocTemplate"
#define LEXORA_MSG_PLUGIN_CLOSED 0x8D9u
#define LEXORA_MSG_PLUGIN_RETURN 0x8DAu

typedef void (*LexoraPostFn)(void* mainWindow, uint32_t message);

typedef int32_t (*LexoraDocTemplateFn)(const uint16_t* path, size_t pathLength, const char* id, size_t idLength,
                                       const uint8_t* data, int32_t length, int32_t extra, void* mainWindow,
                                       LexoraPostFn post);

#ifdef __cplusplus
}
#endif

#endif
