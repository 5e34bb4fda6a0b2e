{
  "targets": [
    {
      "target_name": "addon",
      "sources": [
        "src/node_binding.cc",
        "src/preview_renderer.cc",
        "src/diagnostics.cc",
        "src/gcode_tokenizer.cc",
        "src/gcode_interpreter.cc",
        "src/line_intake.cc",
        "src/line_reader.cc",
        "src/job_header.cc",
        "src/time_estimator.cc",
        "src/rasterizer.cc",
        "src/png_writer.cc",
        "src/render_run.cc",
        "src/render_worker.cc"
      ],
      "include_dirs": [
        "<!(node -e \"require('nan')\")",
        "src"
      ],
      "libraries": ["-llodepng", "-ldeflate"],
      "cflags!": ["-fno-exceptions", "-fno-rtti"],
      "cflags_cc!": ["-fno-exceptions", "-fno-rtti", "-std=gnu++17", "-std=gnu++20"],
      "cflags_cc": ["-std=c++17", "-O2", "-fexceptions", "-frtti", "-Wno-cast-function-type"],
      "xcode_settings": {
        "GCC_ENABLE_CPP_EXCEPTIONS": "YES",
        "GCC_ENABLE_CPP_RTTI": "YES",
        "CLANG_CXX_LANGUAGE_STANDARD": "c++17",
        "OTHER_LDFLAGS": ["-llodepng", "-ldeflate"]
      }
    }
  ]
}
