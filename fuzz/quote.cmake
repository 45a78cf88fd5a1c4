quarn_fuzz(quote platform_strfmt)
