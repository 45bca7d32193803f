// Pictures for the REST model, made when they are needed: a PNG through stb_image_write and
// a baseline JPEG through libavcodec's MJPEG encoder, both of a small colour gradient, so
// a picture read can be checked byte for byte against what the model stored.
#pragma once

#include <string>

// Empty when the encoder cannot be used.
std::string MakeTestPng(int width, int height);
std::string MakeTestJpeg(int width, int height);
