// libmspack's LZX decoder as its static library exports it (no header is installed).
#pragma once

#include <mspack.h>
#include <sys/types.h>

extern "C" {
struct lzxd_stream;
lzxd_stream* lzxd_init(mspack_system* system, mspack_file* input, mspack_file* output,
                       int window_bits, int reset_interval, int input_buffer_size,
                       off_t output_length, char is_delta);
void lzxd_set_output_length(lzxd_stream* lzx, off_t output_length);
int lzxd_set_reference_data(lzxd_stream* lzx, mspack_system* system, mspack_file* input,
                            unsigned int length);
int lzxd_decompress(lzxd_stream* lzx, off_t out_bytes);
void lzxd_free(lzxd_stream* lzx);
}
