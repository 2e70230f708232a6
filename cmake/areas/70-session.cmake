# The session lifecycle: Connect and Disconnect.
add_library(tarn_session STATIC session/connect.cpp session/disconnect.cpp)
target_link_libraries(tarn_session PUBLIC tarn_state)
