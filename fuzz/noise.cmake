quarn_fuzz(noise platform_noise)
