quarn_fuzz(vrelwire vrel_vrelwire)
