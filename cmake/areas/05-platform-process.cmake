# What the client knows about its own process (where it is installed).
add_library(tarn_process STATIC platform/linux/process.cpp)
