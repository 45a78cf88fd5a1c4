quarn_fuzz(pieceheader common_pb)
