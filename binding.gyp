{
  "variables": {
    # LASER_PREVIEW_WERROR=1 in the environment (CI) makes warnings errors.
    "laser_preview_werror%": "<!(node -p \"process.env.LASER_PREVIEW_WERROR === '1' ? 1 : 0\")",
    # LodePNG's source: deps/lodepng in a packed tarball, the lodepng
    # development package in a checkout (scripts/native-deps.js says which).
    "lodepng_dir": "<!(node scripts/native-deps.js lodepng)",
    # libdeflate for the fast PNG path: its static library where there is
    # one, so that the add-on needs no shared library of its own; empty when
    # there is none (the fast path then uses LodePNG's deflate).
    "libdeflate_lib": "<!(node scripts/native-deps.js libdeflate-lib)",
    # C++17, or C++20 for the headers of a Node whose V8 needs it (24 on).
    "cxx_std": "<!(node scripts/native-deps.js cxx-std \"<(node_root_dir)\")"
  },
  "targets": [
    {
      # LodePNG's C source, compiled as C++: its header declares the functions
      # without C linkage, so the callers and the library agree only that way.
      # The source is taken through a copy named .cc, which every generator
      # compiles as C++.
      "target_name": "lodepng",
      "type": "static_library",
      "actions": [
        {
          "action_name": "lodepng_as_cpp",
          "inputs": ["<(lodepng_dir)/lodepng.c"],
          "outputs": ["<(INTERMEDIATE_DIR)/lodepng.cc"],
          "action": ["node", "-e", "require('fs').copyFileSync(process.argv[1], process.argv[2])",
                     "<@(_inputs)", "<@(_outputs)"],
          "process_outputs_as_sources": 1
        }
      ],
      "include_dirs": ["<(lodepng_dir)"],
      "cflags_cc!": ["-std=gnu++17", "-std=gnu++20"],
      "cflags_cc": ["-std=c++17", "-O2"],
      "direct_dependent_settings": {
        "include_dirs": ["<(lodepng_dir)"]
      }
    },
    {
      "target_name": "addon",
      "dependencies": ["lodepng"],
      "sources": [
        "src/node_binding.cc",
        "src/node_module.cc",
        "src/node_async.cc",
        "src/node_tool.cc",
        "<!@(node -p \"require('fs').readFileSync('sources.txt', 'utf8').trim()\")"
      ],
      "include_dirs": [
        "<!(node -e \"require('nan')\")",
        "src",
        "<!@(node scripts/native-deps.js json-include)"
      ],
      "cflags!": ["-fno-exceptions", "-fno-rtti"],
      "cflags_cc!": ["-fno-exceptions", "-fno-rtti", "-std=gnu++17", "-std=gnu++20"],
      "cflags_cc": [
        "-std=<(cxx_std)", "-O2", "-fexceptions", "-frtti", "-Wno-cast-function-type", "-Wshadow",
        # The headers of Node, V8 and NAN as system headers: their warnings
        # are not the project's.
        "-isystem", "<(node_root_dir)/include/node",
        "-isystem", "<!(node -p \"require('path').dirname(require.resolve('nan/package.json'))\")"
      ],
      "conditions": [
        ["laser_preview_werror==1", { "cflags_cc": ["-Werror"] }],
        ["libdeflate_lib!=''", {
          "defines": ["LASER_PREVIEW_HAVE_LIBDEFLATE"],
          "include_dirs": ["<!@(node scripts/native-deps.js libdeflate-include)"],
          "libraries": ["<(libdeflate_lib)"]
        }]
      ],
      "xcode_settings": {
        "GCC_ENABLE_CPP_EXCEPTIONS": "YES",
        "GCC_ENABLE_CPP_RTTI": "YES",
        "CLANG_CXX_LANGUAGE_STANDARD": "<(cxx_std)"
      },
      "msvs_settings": {
        "VCCLCompilerTool": {
          "ExceptionHandling": 1,
          "RuntimeTypeInfo": "true",
          "AdditionalOptions": ["/std:<(cxx_std)"]
        }
      }
    }
  ]
}
