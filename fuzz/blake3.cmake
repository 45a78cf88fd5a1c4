quarn_fuzz(blake3 platform_blake3)
